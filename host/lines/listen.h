// A TCP port taking one peer at a time; later callers wait in the kernel's
// backlog until the one before has gone.
#pragma once

#include "host/lines/host_line.h"

namespace emu {

class ListenLine final : public SocketLine {
  public:
    using SocketLine::SocketLine;
    ~ListenLine() override;
    Cable kind() const override { return Cable::listen; }
    bool open(std::string &why) override;
    const char *how() const override {
        return "a free port and a local address, e.g. listen:7000 or listen:0.0.0.0:7000";
    }
    void check(int64_t now) override;
    // With no peer, a new one knocking.
    int wait_handle() const override { return peer_ ? fd_ : listen_fd_; }
    Described describe(bool terse) const override;

  private:
    int listen_fd_ = -1;
};

} // namespace emu
