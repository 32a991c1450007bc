// Reading one option from a command-line text.
#pragma once

// Longest value (and longest part of the text searched), in characters.
constexpr int kCommandLineParamMax = 79;

// Finds `key` (case ignored) in the first 79 characters of the command line;
// the value starts right behind it and runs to the next blank or the end of
// the text, or, when it begins with a double quote, up to the closing one
// (the quotes are not part of it). The value (case kept) goes to `value`,
// which must hold kCommandLineParamMax + 1 bytes. 1 on success; 0 when the key
// is missing, the quote is not closed, the value is longer than 79
// characters, or an argument is null or empty.
int GetCommandLineParam(const char* commandLine, const char* key, char* value);
