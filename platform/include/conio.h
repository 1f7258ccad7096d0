// The C runtime's console keyboard input.
#pragma once

#ifndef EOF
#define EOF (-1)
#endif

extern "C" {

// Non-zero when a key is waiting.
int _kbhit(void);
// Waits for the next key and returns it; returns EOF once standard input has ended and no key is left.
int _getch(void);

} // extern "C"
