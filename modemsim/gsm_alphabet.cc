#include "gsm_alphabet.h"

#include <array>

namespace modemsim {

namespace {

constexpr uint8_t GSM7_ESCAPE = 0x1B;

// Default alphabet, code -> code point (0x1B, the escape, maps to itself so
// that it never matches a character).
constexpr std::array<char32_t, 128> default_table{
	U'@', U'\u00A3', U'$', U'\u00A5', U'\u00E8', U'\u00E9', U'\u00F9', U'\u00EC',
	U'\u00F2', U'\u00C7', U'\n', U'\u00D8', U'\u00F8', U'\r', U'\u00C5', U'\u00E5',
	U'\u0394', U'_', U'\u03A6', U'\u0393', U'\u039B', U'\u03A9', U'\u03A0', U'\u03A8',
	U'\u03A3', U'\u0398', U'\u039E', 0xFFFF, U'\u00C6', U'\u00E6', U'\u00DF', U'\u00C9',
	U' ', U'!', U'"', U'#', U'\u00A4', U'%', U'&', U'\'',
	U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
	U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7',
	U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
	U'\u00A1', U'A', U'B', U'C', U'D', U'E', U'F', U'G',
	U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
	U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W',
	U'X', U'Y', U'Z', U'\u00C4', U'\u00D6', U'\u00D1', U'\u00DC', U'\u00A7',
	U'\u00BF', U'a', U'b', U'c', U'd', U'e', U'f', U'g',
	U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
	U'p', U'q', U'r', U's', U't', U'u', U'v', U'w',
	U'x', U'y', U'z', U'\u00E4', U'\u00F6', U'\u00F1', U'\u00FC', U'\u00E0',
};

struct extension {
	uint8_t code;
	char32_t ch;
};

// Extension table: reached with the escape code before these codes.
constexpr std::array<extension, 10> extension_table{{
	{0x0A, U'\f'},
	{0x14, U'^'},
	{0x28, U'{'},
	{0x29, U'}'},
	{0x2F, U'\\'},
	{0x3C, U'['},
	{0x3D, U'~'},
	{0x3E, U']'},
	{0x40, U'|'},
	{0x65, U'\u20AC'},
}};

int default_code(char32_t ch)
{
	for (size_t i = 0; i < default_table.size(); i++)
		if (default_table[i] == ch)
			return static_cast<int>(i);
	return -1;
}

int extension_code(char32_t ch)
{
	for (auto &e : extension_table)
		if (e.ch == ch)
			return e.code;
	return -1;
}

}  // namespace

bool utf8_decode(std::string_view text, std::u32string *out)
{
	out->clear();
	for (size_t i = 0; i < text.size();) {
		auto b = static_cast<unsigned char>(text[i]);
		size_t len;
		char32_t cp;
		if (b < 0x80) {
			len = 1;
			cp = b;
		} else if ((b & 0xE0) == 0xC0) {
			len = 2;
			cp = b & 0x1F;
		} else if ((b & 0xF0) == 0xE0) {
			len = 3;
			cp = b & 0x0F;
		} else if ((b & 0xF8) == 0xF0) {
			len = 4;
			cp = b & 0x07;
		} else {
			return false;
		}
		if (i + len > text.size())
			return false;
		for (size_t k = 1; k < len; k++) {
			auto c = static_cast<unsigned char>(text[i + k]);
			if ((c & 0xC0) != 0x80)
				return false;
			cp = (cp << 6) | (c & 0x3F);
		}
		static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
		if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
			return false;
		out->push_back(cp);
		i += len;
	}
	return true;
}

std::string utf8_encode(std::u32string_view text)
{
	std::string out;
	for (char32_t cp : text) {
		if (cp < 0x80) {
			out += static_cast<char>(cp);
		} else if (cp < 0x800) {
			out += static_cast<char>(0xC0 | (cp >> 6));
			out += static_cast<char>(0x80 | (cp & 0x3F));
		} else if (cp < 0x10000) {
			out += static_cast<char>(0xE0 | (cp >> 12));
			out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
			out += static_cast<char>(0x80 | (cp & 0x3F));
		} else {
			out += static_cast<char>(0xF0 | (cp >> 18));
			out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
			out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
			out += static_cast<char>(0x80 | (cp & 0x3F));
		}
	}
	return out;
}

bool gsm7_encode(std::u32string_view text, std::vector<uint8_t> *septets)
{
	septets->clear();
	for (char32_t ch : text) {
		int code = default_code(ch);
		if (code >= 0) {
			septets->push_back(static_cast<uint8_t>(code));
			continue;
		}
		code = extension_code(ch);
		if (code < 0)
			return false;
		septets->push_back(GSM7_ESCAPE);
		septets->push_back(static_cast<uint8_t>(code));
	}
	return true;
}

bool gsm7_can_encode(std::u32string_view text)
{
	std::vector<uint8_t> scratch;
	return gsm7_encode(text, &scratch);
}

std::u32string gsm7_decode(const std::vector<uint8_t> &septets)
{
	std::u32string out;
	for (size_t i = 0; i < septets.size(); i++) {
		uint8_t code = septets[i] & 0x7F;
		if (code != GSM7_ESCAPE) {
			out += default_table[code];
			continue;
		}
		if (i + 1 == septets.size()) {
			// A trailing escape: nothing follows to extend, read as a space.
			out += U' ';
			break;
		}
		uint8_t next = septets[++i] & 0x7F;
		char32_t ch = 0;
		for (auto &e : extension_table)
			if (e.code == next)
				ch = e.ch;
		out += ch ? ch : (next == GSM7_ESCAPE ? U' ' : default_table[next]);
	}
	return out;
}

std::vector<uint8_t> septets_pack(const std::vector<uint8_t> &septets, unsigned fill_bits)
{
	size_t bits = fill_bits + septets.size() * 7;
	std::vector<uint8_t> out((bits + 7) / 8, 0);
	size_t pos = fill_bits;
	for (uint8_t s : septets) {
		for (unsigned b = 0; b < 7; b++, pos++)
			if (s & (1u << b))
				out[pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
	}
	return out;
}

std::vector<uint8_t> septets_unpack(const std::vector<uint8_t> &octets, size_t count, unsigned fill_bits)
{
	std::vector<uint8_t> out;
	size_t pos = fill_bits;
	for (size_t i = 0; i < count && (pos + 7) <= octets.size() * 8; i++) {
		uint8_t s = 0;
		for (unsigned b = 0; b < 7; b++, pos++)
			if (octets[pos / 8] & (1u << (pos % 8)))
				s |= static_cast<uint8_t>(1u << b);
		out.push_back(s);
	}
	return out;
}

std::vector<uint8_t> ucs2_encode(std::u32string_view text)
{
	std::vector<uint8_t> out;
	auto unit = [&](uint32_t u) {
		out.push_back(static_cast<uint8_t>(u >> 8));
		out.push_back(static_cast<uint8_t>(u & 0xFF));
	};
	for (char32_t cp : text) {
		if (cp >= 0x10000) {
			uint32_t v = cp - 0x10000;
			unit(0xD800 | (v >> 10));
			unit(0xDC00 | (v & 0x3FF));
		} else {
			unit(cp);
		}
	}
	return out;
}

bool ucs2_decode(const std::vector<uint8_t> &octets, std::u32string *out)
{
	out->clear();
	if (octets.size() % 2)
		return false;
	for (size_t i = 0; i < octets.size(); i += 2) {
		char32_t u = (octets[i] << 8) | octets[i + 1];
		if (u >= 0xDC00 && u <= 0xDFFF)
			return false;
		if (u >= 0xD800 && u <= 0xDBFF) {
			if (i + 3 >= octets.size())
				return false;
			char32_t low = (octets[i + 2] << 8) | octets[i + 3];
			if (low < 0xDC00 || low > 0xDFFF)
				return false;
			u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
			i += 2;
		}
		out->push_back(u);
	}
	return true;
}

}  // namespace modemsim
