// Instruction lengths of real-mode x86 code (8086 to Pentium), so that a
// block of translated code can be counted as a whole: the CPU's block hook
// says where a block starts and how many bytes it has, and this says how many
// instructions those bytes hold and which of them the host must see one by
// one.
#pragma once

#include <cstdint>

namespace cpu386 {

struct Instruction {
    uint8_t length = 0;   // 0: not an encoding this knows
    uint8_t prefixes = 0; // bytes before the opcode
    uint8_t op = 0;       // the opcode byte (0Fh for the two-byte ones)
    uint8_t next = 0;     // the byte after it (0Fh's second, or the ModR/M byte)
    bool operand32 = false;
    bool io = false; // IN, OUT, INS, OUTS
};

// The instruction at `p`, of at most `room` bytes, in 16-bit code.
Instruction decode(const uint8_t *p, uint32_t room);
// Bytes of the ModR/M operand at `p` with its SIB and displacement.
int operand_length(const uint8_t *p, bool address32);

} // namespace cpu386
