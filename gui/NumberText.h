// Whole numbers typed by the user or stored as text in the settings.
#pragma once

#include <string>

// True for an optional "+" or "-" followed by at least one decimal digit and nothing else.
bool IsWholeNumberText(const std::string& text);

// Reads an optional "+" or "-" followed by decimal digits and nothing else.
// False for anything else, and for values outside the range of long long.
bool ParseWholeNumber(const std::string& text, long long* value);
