// The text of each page of a PDF.
#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "emulator.hpp"
#include "base/context.hpp"
#include "platform/process.hpp"
#include "../common/simple_pdf.hpp"

namespace mineru_emu {

// ---------------------------------------------------------------------------------------------
// Page text of a PDF

#ifdef _WIN32
bool readPages(const fs::path& path, std::vector<std::string>* pages, std::string* error) {
  return inkfold::tools::readSimplePdfPages(readFile(path), pages, error);
}
#else
// pdftotext ends every page with a form feed.
bool readPages(const fs::path& path, std::vector<std::string>* pages, std::string* error) {
  // The tool is looked up on each call, so a machine without pdftotext fails here with the
  // lookup's own message and no process is started.
  auto tool = inkfold::lookPath("pdftotext");
  if (!tool) {
    *error = tool.error().message();
    return false;
  }
  inkfold::ProcessLaunch launch;
  launch.program = *tool;
  // The final "-" sends the text to standard output, where the callback below gathers it piece by
  // piece into out.
  launch.args = {"-enc", "UTF-8", toUtf8(path), "-"};
  std::string out;
  auto st = inkfold::runProcess(inkfold::Context::background(), launch, [&](std::string_view b) { out.append(b); });
  if (!st) {
    *error = "pdftotext: " + st.error().message();
    return false;
  }
  size_t start = 0;
  // Text after the last form feed is dropped. "A\n\f\fB\n\f" gives "A", "" and "B": a blank page
  // keeps its place, so an index in pages stays the zero-based page number.
  for (size_t ff = out.find('\f'); ff != std::string::npos; ff = out.find('\f', start)) {
    std::string text = out.substr(start, ff - start);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    pages->push_back(text);
    start = ff + 1;
  }
  // Output without a form feed holds no page and counts as a failure.
  if (pages->empty()) {
    *error = "no pages";
    return false;
  }
  return true;
}
#endif

}  // namespace mineru_emu
