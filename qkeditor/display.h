// Console output and input of the editor: the banner, the explanation of a
// library error code, the hexadecimal dump, and the Enter prompts.
#pragma once

// Prints the banner with the program's build date and time.
void ShowBanner();

// Explains a library error code: a message line, the quit prompt, one key,
// then the code in hexadecimal. Code 0 prints nothing and waits for nothing.
// Returns the code.
unsigned int ShowErrInfo(unsigned int code);

// Hexadecimal dump: 16 bytes a line, then the bytes as characters, then an
// empty line.
void ShowBinHex(const unsigned char *data, long length);

// A plain message: the text and a line end.
void print_line(const char *text);

// Waits for Enter: discards one line of standard input. End of input just
// ends the wait; a termination signal during the token's session ends the
// program (session.h).
void wait_for_line();

// Discards one character of standard input (or notes its end); a signal as
// for wait_for_line.
void wait_for_key();
