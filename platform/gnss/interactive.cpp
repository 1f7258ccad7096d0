// Linked into a program run by a user (the tool's): without a receiver script, the built-in receiver runs on
// the wall clock and reads the keys from the program's own standard input.
extern "C" bool model_gnss_builtin_interactive() {
    return true;
}
