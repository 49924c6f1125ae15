// Arguments for a batch engine (.bat/.cmd): Windows runs it through cmd.exe, which reads the
// command line itself before the batch file's %* hands it on to the program behind it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace inkfold::win {

// Why cmd.exe cannot carry `arg` unchanged inside double quotes; empty when it can. Inside
// quotes cmd.exe takes & | < > ( ) ^ and blanks as they are, but it still expands "%" (and "!"
// where delayed expansion is on), a double quote would end the quoted part, and a line break
// ends the command.
std::string batchArgumentRefusal(std::string_view arg);

// The command line of a batch file: the program and every argument in double quotes, backslashes
// before a closing quote doubled so the program behind %* reads the same argument back.
std::wstring batchCommandLine(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace inkfold::win
