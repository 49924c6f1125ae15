// Reading one line from the console without echo (the join token prompt).
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace inkfold {

// Reads one line from standard input with echo switched off, and switches echo back on afterwards
// (also when the read is interrupted by Ctrl+C). Fails when standard input is not a console, so a
// secret is never taken from a redirected file or pipe. The line ending is not part of the result.
Result<std::string> readConsoleLineNoEcho();

// Sets the console to UTF-8 for the texts the program writes and reads (the Windows console
// otherwise reads them in the ANSI code page), and standard output and error to pass line ends
// unchanged; nothing to do on POSIX.
void useUtf8Console();

// The command-line arguments after the program name, as UTF-8 (Windows hands `main` the ANSI
// code page's version, which loses a Chinese folder in "-config").
std::vector<std::string> utf8Arguments(int argc, char** argv);

}  // namespace inkfold
