#include "cpu386/decode.h"

#include <initializer_list>

namespace cpu386 {

namespace {

// What follows an opcode: a ModR/M byte, and which immediate.
enum : uint8_t {
    none = 0,
    modrm = 1,
    imm8 = 2,      // one byte
    immv = 4,      // the operand size: 2 or 4 bytes
    imm16 = 8,     // two bytes whatever the size
    moffs = 16,    // an offset of the address size
    farptr = 32,   // an offset of the operand size and a segment
    test_imm = 64, // F6/F7: an immediate for TEST (ModR/M reg 0 and 1) only
    bad = 128,     // not an encoding this knows
};

struct Tables {
    uint8_t one[256];
    uint8_t two[256];
    bool prefix[256];
};

constexpr Tables make_tables() {
    Tables t{};
    for (int op = 0; op < 0x40; ++op) {
        switch (op & 7) {
        case 0:
        case 1:
        case 2:
        case 3: t.one[op] = modrm; break;
        case 4: t.one[op] = imm8; break;
        case 5: t.one[op] = immv; break;
        default: t.one[op] = none; break; // PUSH/POP seg, DAA and its kin
        }
    }
    for (int op = 0x40; op < 0x70; ++op)
        t.one[op] = none;
    t.one[0x62] = t.one[0x63] = modrm; // BOUND, ARPL
    t.one[0x68] = immv;
    t.one[0x69] = modrm | immv;
    t.one[0x6A] = imm8;
    t.one[0x6B] = modrm | imm8;
    for (int op = 0x70; op < 0x80; ++op)
        t.one[op] = imm8;
    t.one[0x80] = t.one[0x82] = t.one[0x83] = modrm | imm8;
    t.one[0x81] = modrm | immv;
    for (int op = 0x84; op < 0x90; ++op)
        t.one[op] = modrm;
    for (int op = 0x90; op < 0xA0; ++op)
        t.one[op] = none;
    t.one[0x9A] = farptr;
    for (int op = 0xA0; op < 0xA4; ++op)
        t.one[op] = moffs;
    for (int op = 0xA4; op < 0xB0; ++op)
        t.one[op] = none;
    t.one[0xA8] = imm8;
    t.one[0xA9] = immv;
    for (int op = 0xB0; op < 0xB8; ++op)
        t.one[op] = imm8;
    for (int op = 0xB8; op < 0xC0; ++op)
        t.one[op] = immv;
    t.one[0xC0] = t.one[0xC1] = modrm | imm8;
    t.one[0xC2] = t.one[0xCA] = imm16;
    t.one[0xC3] = t.one[0xCB] = t.one[0xC9] = t.one[0xCC] = t.one[0xCE] = t.one[0xCF] = none;
    t.one[0xC4] = t.one[0xC5] = modrm;
    t.one[0xC6] = modrm | imm8;
    t.one[0xC7] = modrm | immv;
    t.one[0xC8] = imm16 | imm8; // ENTER
    t.one[0xCD] = imm8;
    for (int op = 0xD0; op < 0xD4; ++op)
        t.one[op] = modrm;
    t.one[0xD4] = t.one[0xD5] = imm8;
    t.one[0xD6] = t.one[0xD7] = none;
    for (int op = 0xD8; op < 0xE0; ++op)
        t.one[op] = modrm; // the FPU's
    for (int op = 0xE0; op < 0xE8; ++op)
        t.one[op] = imm8; // LOOP, JCXZ, IN and OUT with a port number
    t.one[0xE8] = t.one[0xE9] = immv;
    t.one[0xEA] = farptr;
    t.one[0xEB] = imm8;
    for (int op = 0xEC; op < 0x100; ++op)
        t.one[op] = none;
    t.one[0xF6] = modrm | imm8 | test_imm;
    t.one[0xF7] = modrm | immv | test_imm;
    t.one[0xFE] = t.one[0xFF] = modrm;
    t.one[0x0F] = bad; // two bytes: the second table

    // Two-byte opcodes of the CPUs up to the Pentium; any other is left to
    // the CPU, one instruction at a time.
    for (int m = 0; m < 0x100; ++m)
        t.two[m] = bad;
    for (int m : {0x00, 0x01, 0x02, 0x03, 0x20, 0x21, 0x22, 0x23, 0x24, 0x26})
        t.two[m] = modrm;
    for (int m : {0x06, 0x08, 0x09, 0x30, 0x31, 0x32, 0x33, 0xA0, 0xA1, 0xA2, 0xA8, 0xA9, 0xAA})
        t.two[m] = none;
    for (int m = 0x40; m < 0x50; ++m)
        t.two[m] = modrm; // CMOVcc (the host decides: none of these CPUs has it)
    for (int m = 0x80; m < 0x90; ++m)
        t.two[m] = immv;
    for (int m = 0x90; m < 0xA0; ++m)
        t.two[m] = modrm;
    for (int m : {0xA3, 0xA5, 0xAB, 0xAD, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5,
                  0xB6, 0xB7, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC7})
        t.two[m] = modrm;
    t.two[0xA4] = t.two[0xAC] = t.two[0xBA] = modrm | imm8;
    for (int m = 0xC8; m < 0xD0; ++m)
        t.two[m] = none; // BSWAP

    for (int b : {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3})
        t.prefix[b] = true;
    return t;
}

constexpr Tables tables = make_tables();

} // namespace

int operand_length(const uint8_t *p, bool address32) {
    const uint8_t m = p[0];
    const int mod = m >> 6, rm = m & 7;
    if (mod == 3) return 1;
    if (!address32) return 1 + (mod == 1 ? 1 : mod == 2 || (mod == 0 && rm == 6) ? 2 : 0);
    int n = 1;
    if (rm == 4) {
        ++n;
        if (mod == 0 && (p[1] & 7) == 5) return n + 4;
    }
    return n + (mod == 1 ? 1 : mod == 2 || (mod == 0 && rm == 5) ? 4 : 0);
}

Instruction decode(const uint8_t *p, uint32_t room) {
    Instruction in;
    // The longest instruction is 15 bytes; the ModR/M form below reads up
    // to six more than it has checked.
    if (room < 1) return in;
    uint32_t n = 0;
    bool address32 = false;
    while (n < room && tables.prefix[p[n]]) {
        in.operand32 |= p[n] == 0x66;
        address32 |= p[n] == 0x67;
        if (++n > 4) return in; // more than compiled code has: let the CPU go one by one
    }
    if (n + 2 > room && (n >= room || p[n] == 0x0F)) return in;
    in.prefixes = (uint8_t)n;
    in.op = p[n++];
    in.next = n < room ? p[n] : 0;
    uint8_t form = tables.one[in.op];
    if (in.op == 0x0F) {
        form = tables.two[p[n]];
        ++n;
    }
    if (form & bad) return in;
    const int v = in.operand32 ? 4 : 2, a = address32 ? 4 : 2;
    uint32_t length = n;
    if (form & modrm) {
        if (n >= room) return in;
        length += (uint32_t)operand_length(p + n, address32);
        if ((form & test_imm) && ((p[n] >> 3) & 7) > 1) form &= (uint8_t) ~(imm8 | immv);
    }
    if (form & imm8) length += 1;
    if (form & immv) length += (uint32_t)v;
    if (form & imm16) length += 2;
    if (form & moffs) length += (uint32_t)a;
    if (form & farptr) length += (uint32_t)v + 2;
    if (length > 15 || length > room) return in;
    in.io = (in.op >= 0xE4 && in.op <= 0xE7) || (in.op >= 0xEC && in.op <= 0xEF) ||
            (in.op >= 0x6C && in.op <= 0x6F);
    in.length = (uint8_t)length;
    return in;
}

} // namespace cpu386
