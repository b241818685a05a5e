#pragma once

// Conversions between text, numbers and booleans, and quote helpers.

#include <cstdint>
#include <string>
#include <string_view>

// Conversions between text, numbers and booleans, and the quote helpers every reader of options uses.

// White space removed at both ends, then every double quote at both ends.
std::string Unquote(const std::string& text);
// Double quotes, blanks and tabs removed at both ends, in any mix (how option values such as /L are read).
std::string TrimQuotesAndBlanks(const std::string& text);
// Every double quote at both ends removed, white space kept (a path may end in a blank): a program or
// path as the command line keeps it.
std::string WithoutOuterQuotes(std::string text);
// One leading and one trailing double quote removed.
std::string StripQuotes(const std::string& text);
// Decimal value of the unquoted text (sign allowed, stops at the first non-digit, no digits give 0).
int32_t ToInt(const std::string& text);
// True for a non-zero number or "true"/"yes" in any case.
bool ToBool(const std::string& text);
std::string ByteToString(uint8_t value);
// The text before the first separator / after the last one (leading blanks and tabs skipped).
std::string SplitLeft(const std::string& text, char separator);
std::string SplitRight(const std::string& text, char separator);

// True when a key or option name names a password or a secret: it holds pass, pw, key, token, secret, auth,
// cred or pin in any letter case (dbPassword, PW, LicenseKey, api_token, AuthHeader, pin_code). Its value is
// never logged, and hidden wherever it stands.
bool IsSecretName(const std::string& name);
// What is logged in place of a secret value.
inline constexpr std::string_view kMaskedValue = "********";
