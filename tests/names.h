// Readable names for parameterised cases, so that the test list and a
// failure ("where GetParam() = ...") show which case it is, not its bytes.
#pragma once

#include <cctype>
#include <string>

namespace names {

// "first of each pane at its top-left" -> "FirstOfEachPaneAtItsTopLeft";
// a word after digits keeps an underscore between ("9600 bit/s" ->
// "9600_BitS").
inline std::string camel(const std::string &text) {
    std::string out;
    bool word_start = true;
    for (unsigned char c : text) {
        if (!std::isalnum(c)) {
            word_start = true;
            continue;
        }
        if (word_start && !out.empty() && std::isdigit((unsigned char)out.back())) out += '_';
        out += word_start ? (char)std::toupper(c) : (char)c;
        word_start = false;
    }
    return out.empty() ? "None" : out;
}

// "300 5 0 9600 n 8 1" -> "300_5_0_9600_n_8_1", "-1" -> "minus1";
// nothing -> "None".
inline std::string underscored(const std::string &text) {
    std::string out;
    bool gap = false;
    for (unsigned char c : text) {
        if (c == '-' || c == '+') {
            if (gap) out += '_';
            out += c == '-' ? "minus" : "plus";
            gap = false;
            continue;
        }
        if (!std::isalnum(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += '_';
        out += (char)c;
        gap = false;
    }
    return out.empty() ? "None" : out;
}

// A name generator for INSTANTIATE_TEST_SUITE_P from a function of the case.
template <class F> auto by(F name) {
    return [name](const auto &info) { return std::string(name(info.param)); };
}

} // namespace names
