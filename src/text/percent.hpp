#pragma once
// Percent coding for URLs and forms: the encode sets the URL readers use, and one decoder.
#include <string>
#include <string_view>

namespace text {

// Each set holds the one before it (user info the path's, the path the query's, ...), except the
// fragment set, which adds its own few characters to the C0 control set.
enum class EncodeSet {
    c0_control,     // C0 controls and every byte above 0x7E
    fragment,       // and space " < > `
    query,          // C0 controls and space " # < >
    special_query,  // and ' (the query of http, https, ws, wss, ftp and file URLs)
    path,           // the query set and ? ^ ` { }
    userinfo,       // the path set and / : ; = @ [ \ ] |
};

bool in_encode_set(unsigned char c, EncodeSet set);

// Appends `in` to `out`, each byte of `set` written as %XX (upper-case hex).
void percent_encode_into(std::string& out, std::string_view in, EncodeSet set);
std::string percent_encode(std::string_view in, EncodeSet set);

// The value of a hex digit, -1 for any other character.
int hex_digit_value(char c);

// Bytes: each %XX with two hex digits becomes its byte; any other % (bad hex, too few digits
// before the end) is kept as it is. %00 gives a NUL byte; '+' is left alone.
std::string percent_decode(std::string_view in);

// A name or value of an application/x-www-form-urlencoded text: '+' is a space, then percent
// decoding, then the bytes read as UTF-8 with U+FFFD for each ill-formed subpart.
std::string form_decode(std::string_view in);

}  // namespace text
