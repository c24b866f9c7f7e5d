// Value formatting shared by the JSON and text forms: base64, string quoting, floating-point
// digits, exact integer parsing of JSON numbers, RFC 3339 times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace proto::runtime {

// Standard base64 with padding.
void AppendBase64(std::string& out, std::string_view data);
// Standard or URL-safe base64, padding optional. On failure returns the error's cause text
// ("illegal base64 data at input byte N").
base::errors::Error DecodeBase64(std::string_view text, std::string* out);

// The UTF-8 encoding of a code point.
void AppendUtf8(std::string& out, char32_t r);
// Decodes one UTF-8 sequence at s[0..n) (n > 0). Returns its length, or 0 when the first byte does
// not start a valid sequence (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t DecodeRune(const unsigned char* s, size_t n, char32_t* r);

// A JSON string literal (with its quotation marks): '"' and '\\' escaped, \b \t \n \f \r, other
// characters below 0x20 and U+2028/U+2029 as \u00xx / \u2028, invalid UTF-8 bytes as U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);
// The text form's quoted string: \a \b \f \n \r \t \v, \" and \\, \xNN for other control bytes,
// 0x7F and each invalid UTF-8 byte, \uXXXX / \UXXXXXXXX for non-printable code points.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// JSON numbers: plain decimal (never an exponent) with the fewest digits that read back to the
// same value (of the 32-bit value for float); non-finite values as "NaN", "Infinity", "-Infinity"
// in quotes.
void AppendJsonFloat(std::string& out, float v);
void AppendJsonDouble(std::string& out, double v);
// Text form: the shortest digits, positional while the decimal exponent lies from -4 to 5 and
// otherwise with an exponent of at least two digits ("1e+06", "1.5e-07"); "NaN", "+Inf", "-Inf".
void AppendTextFloat(std::string& out, float v);
void AppendTextDouble(std::string& out, double v);

// An integer held in JSON number syntax (fraction and exponent allowed when the value is whole).
enum class IntParse { kOk, kSyntax, kRange };
IntParse ParseJsonInt64(std::string_view lexeme, int64_t* out);
IntParse ParseJsonUint64(std::string_view lexeme, uint64_t* out);
// True when `lexeme` is a JSON number token exactly.
bool IsJsonNumber(std::string_view lexeme);

// RFC 3339 in UTC ending in Z with 0, 3, 6 or 9 fraction digits. Fails outside years 1..9999 or
// for nanos outside [0, 1e9).
base::errors::Error FormatTimestamp(int64_t seconds, int32_t nanos, std::string* out);
// RFC 3339 with any zone offset; fraction optional.
base::errors::Error ParseTimestamp(std::string_view text, int64_t* seconds, int32_t* nanos);

}  // namespace proto::runtime
