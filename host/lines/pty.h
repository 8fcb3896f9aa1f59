// A pseudo-terminal: its other end is published as a symbolic link, and a
// peer is there while another program holds that end open.
#pragma once

#include "host/lines/host_line.h"

namespace emu {

class PtyLine final : public HostLine {
  public:
    using HostLine::HostLine;
    ~PtyLine() override;
    Cable kind() const override { return Cable::pty; }
    bool open(std::string &why) override;
    const char *how() const override {
        return "a path in a directory the user can write, e.g. pty:/tmp/ttyS0";
    }
    void check(int64_t now) override;
    int wait_handle() const override;
    Described describe(bool terse) const override;

  private:
    bool ends_at_nothing() const override { return false; }
    ssize_t put(const uint8_t *bytes, size_t n) override;
    void lose_peer() override;
    void let_peer_read();

    bool hung_ = false;  // the other end is closed (bytes may be left)
    std::string slave_;  // the other end, e.g. /dev/pts/3
    int link_slot_ = -1; // where the link is registered for removal at exit
    int64_t next_slow_check_ = 0;
};

// Removes the pseudo-terminal links still published, on a signal that ends
// the process (chaining to the handler that was there) and at exit.
// Call once the terminal's own handlers are in place.
void remove_links_on_exit();

} // namespace emu
