// The GSM 03.38 default alphabet: what a modem sends a 7-bit text in.
#pragma once

#include <stdint.h>

// The escape septet: the next septet is a character of the extension table.
inline constexpr unsigned char GSM_ESCAPE = 0x1B;

// The character of each septet. The escape has none of its own; its entry,
// a no-break space, is what a reader shows for it.
inline constexpr uint16_t GSM_BASIC[128] = {
    '@',    0x00A3, '$',    0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, 0x00F2, 0x00C7, '\n',   0x00D8, 0x00F8,
    '\r',   0x00C5, 0x00E5, 0x0394, '_',    0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, 0x03A3, 0x0398,
    0x039E, 0x00A0, 0x00C6, 0x00E6, 0x00DF, 0x00C9, ' ',    '!',    '"',    '#',    0x00A4, '%',    '&',
    '\'',   '(',    ')',    '*',    '+',    ',',    '-',    '.',    '/',    '0',    '1',    '2',    '3',
    '4',    '5',    '6',    '7',    '8',    '9',    ':',    ';',    '<',    '=',    '>',    '?',    0x00A1,
    'A',    'B',    'C',    'D',    'E',    'F',    'G',    'H',    'I',    'J',    'K',    'L',    'M',
    'N',    'O',    'P',    'Q',    'R',    'S',    'T',    'U',    'V',    'W',    'X',    'Y',    'Z',
    0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, 0x00BF, 'a',    'b',    'c',    'd',    'e',    'f',    'g',
    'h',    'i',    'j',    'k',    'l',    'm',    'n',    'o',    'p',    'q',    'r',    's',    't',
    'u',    'v',    'w',    'x',    'y',    'z',    0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,
};

// The extension table: each character is sent as the escape and its septet.
struct gsm_extension_char {
  uint8_t septet;
  uint16_t code_point;
};
inline constexpr gsm_extension_char GSM_EXTENSION[10] = {
    {0x0A, '\f'}, {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},
    {0x3C, '['},  {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, 0x20AC},
};

// The septet of code point CP in the default alphabet, -1 when it has none.
inline int gsm_basic_septet(uint32_t cp) {
  for (unsigned septet = 0; septet < 128; septet++)
    if (septet != GSM_ESCAPE && GSM_BASIC[septet] == cp) return static_cast<int>(septet);
  return -1;
}

// The septet sent after the escape for code point CP, -1 when the extension
// table has none.
inline int gsm_extension_septet(uint32_t cp) {
  for (const gsm_extension_char &e : GSM_EXTENSION)
    if (e.code_point == cp) return e.septet;
  return -1;
}

// The character of SEPTET after the escape, 0 when the extension table has
// none.
inline uint32_t gsm_extension_code_point(unsigned septet) {
  for (const gsm_extension_char &e : GSM_EXTENSION)
    if (e.septet == septet) return e.code_point;
  return 0;
}
