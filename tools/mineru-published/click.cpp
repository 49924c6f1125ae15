// The command lines' help and usage errors as click prints them, and MinerU's settings read at start.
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

namespace mineru_emu {

// Click's help and usage errors (click 8: HelpFormatter width 78, first column at most 30 wide)

struct HelpRow {
  // The left column with the option's names, and the text for the right column in the form
  // wrapHelp() reads.
  std::string first, help;
};

// textwrap-style filling of one paragraph; "\b" paragraphs keep their lines as written.
std::vector<std::string> wrapHelp(const std::string& text, size_t width) {
  std::vector<std::string> out;
  std::vector<std::string> paragraphs;
  size_t start = 0;
  while (true) {
    // Paragraphs are separated by an empty line. The last one has no separator behind it, which
    // ends the loop, so even an empty text gives one paragraph.
    size_t at = text.find("\n\n", start);
    paragraphs.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  for (size_t p = 0; p < paragraphs.size(); ++p) {
    if (p > 0) out.push_back("");
    const std::string& para = paragraphs[p];
    // The marker is two characters, the backspace and its line break, and both are dropped. The
    // lines behind it are copied without regard to width.
    if (para.rfind("\b\n", 0) == 0) {
      std::istringstream lines(para.substr(2));
      for (std::string line; std::getline(lines, line);) out.push_back(line);
      continue;
    }
    // Runs of spaces inside a line are kept ("help  [required]"); a line break replaces them.
    std::string line, gap;
    // Alternates between separators and words. At a space or line break, end equals i and one
    // space is added to gap; otherwise a whole word is taken and i moves to the character behind
    // it.
    for (size_t i = 0; i < para.size();) {
      size_t end = para.find_first_of(" \n", i);
      if (end == i) {
        gap += ' ';
        ++i;
        continue;
      }
      if (end == std::string::npos) end = para.size();
      std::string w = para.substr(i, end - i);
      i = end;
      // The gap counts towards the width. For "ab  cd" the sum is 2 + 2 + 2 = 6, so width 6 keeps
      // one line and width 5 gives "ab" and "cd". The gap is dropped at a break. A word longer
      // than the width is not split and gets a line of its own.
      if (!line.empty() && line.size() + gap.size() + w.size() > width) {
        out.push_back(line);
        line.clear();
      }
      // Spaces at the start of a line are left out, because the gap is used only behind existing
      // text.
      line += (line.empty() ? "" : (gap.empty() ? " " : gap)) + w;
      gap.clear();
    }
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Lays the rows out in two columns, with the right one filled by wrapHelp(). The left column fits
// its widest entry, but no more than colMax, so a few very long options do not push all the help
// texts aside.
std::string formatHelp(const std::string& usage, const std::vector<HelpRow>& rows) {
  const size_t indent = 2, colMax = 30, spacing = 2, width = 78;
  size_t widest = 0;
  for (const auto& r : rows) widest = std::max(widest, r.first.size());
  // With an entry wider than 30 this is 30 + 2 = 32, and help text starts at column 34 behind the
  // indent.
  size_t firstCol = std::min(widest, colMax) + spacing;
  std::string out = "Usage: " + usage + "\n\nOptions:\n";
  for (const auto& r : rows) {
    out += std::string(indent, ' ') + r.first;
    // "-v, --version" has 13 characters, so with firstCol 32 it gets 19 spaces and its help starts
    // at 2 + 13 + 19 = 34. A name too long for the column stands alone, and its help starts on the
    // next line at the same position.
    if (r.first.size() <= firstCol - spacing) {
      out += std::string(firstCol - r.first.size(), ' ');
    } else {
      out += "\n" + std::string(firstCol + indent, ' ');
    }
    // With firstCol 32 this leaves 78 - 32 - 2 = 44 characters. The lower bound of 10 keeps the
    // unsigned subtraction from giving a uselessly small width if the constants are changed.
    auto lines = wrapHelp(r.help, std::max<size_t>(width - firstCol - 2, 10));
    for (size_t i = 0; i < lines.size(); ++i) {
      // The first line continues behind the name or the padding already written. Empty lines get
      // no indent, so no trailing spaces are printed.
      if (i > 0) out += lines[i].empty() ? "" : std::string(firstCol + indent, ' ');
      out += lines[i] + "\n";
    }
  }
  return out;
}

// The separator goes only between items: "a" and "b" with "|" give "a|b", and an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i > 0 ? sep : "") + items[i];
  return s;
}

// The options of `mineru`, in the order of their decorators (mineru/cli/client.py:1037-1184).
std::string mineruHelp() {
  const std::vector<std::string> langs = {"ch", "ch_server", "korean", "ta", "te", "ka", "th", "el",
                                          "arabic", "east_slavic", "cyrillic", "devanagari"};  // mineru/utils/ocr_language.py:3-16
  // Texts that open with "\b\n" keep their line breaks in wrapHelp(); the others are filled to the
  // column. The backend choices come from kBackends, so they match those named in cliMain's error
  // message.
  std::vector<HelpRow> rows = {
      {"-v, --version", "display the version and exit"},
      {"-p, --path PATH", "local filepath or directory. support pdf, image, docx, pptx, xlsx files  [required]"},
      {"-o, --output PATH", "output local directory  [required]"},
      {"--api-url TEXT",
       "MinerU FastAPI base URL. If omitted, mineru starts a temporary local mineru-api service."},
      {"-m, --method [auto|txt|ocr]",
       "\b\nthe method for parsing pdf:\n  auto: Automatically determine the method based on the file type.\n"
       "  txt: Use text extraction method.\n  ocr: Use OCR method for image-based PDFs.\n"
       "Without method specified, 'auto' will be used by default.\n"
       "Adapted only for the case where the backend is set to 'pipeline' and 'hybrid-*'."},
      {"-b, --backend [" + joined(kBackends, "|") + "]",
       "\b\nthe backend for parsing pdf:\n  pipeline: More general.\n"
       "  vlm-engine: High accuracy via local computing power.\n"
       "  vlm-http-client: High accuracy via remote computing power(client suitable for openai-compatible servers).\n"
       "  hybrid-engine: Next-generation high accuracy solution via local computing power.\n"
       "  hybrid-http-client: High accuracy but requires a little local computing power(client suitable for "
       "openai-compatible servers).\nWithout backend specified, hybrid-engine will be used by default."},
      {"--effort [medium|high]",
       "\b\nHybrid parsing effort:\n  medium: Faster parsing for most documents, balancing accuracy and efficiency. "
       "Image/chart analysis is disabled.\n  high: Higher-accuracy parsing with image/chart analysis support, which "
       "may take longer.\nWithout effort specified, medium will be used by default.\n"
       "Adapted only for the case where the backend is set to 'hybrid-*'."},
      {"-l, --lang [" + joined(langs, "|") + "]",
       "Input the languages in the pdf (if known) to improve OCR accuracy. Without languages specified, 'ch' will "
       "be used by default. Specify document language (improves OCR accuracy, pipeline backend only)."},
      {"-u, --url TEXT",
       "When the backend is `<vlm/hybrid>-http-client`, you need to specify the server_url, for "
       "example:`http://127.0.0.1:30000`"},
      {"-s, --start INTEGER", "The starting page for PDF parsing, beginning from 0."},
      {"-e, --end INTEGER", "The ending page for PDF parsing, beginning from 0."},
      {"-f, --formula BOOLEAN", "Enable formula parsing. Default is True."},
      {"-t, --table BOOLEAN", "Enable table parsing. Default is True."},
      {"--image-analysis BOOLEAN",
       "Enable image/chart analysis for VLM and hybrid backends. Hybrid medium effort automatically disables "
       "image/chart analysis. Default is True."},
      {"--client-side-output-generation BOOLEAN",
       "Generate markdown and content lists locally from server-returned middle json, images, and original files."},
      {"--help", "Show this message and exit."},
  };
  return formatHelp("mineru [OPTIONS]", rows);
}

// mineru/cli/fast_api.py:1395-1416
std::string mineruApiHelp() {
  std::vector<HelpRow> rows = {
      {"--host TEXT", "Server host (default: 127.0.0.1)"},
      {"--port INTEGER", "Server port (default: 8000)"},
      {"--reload", "Enable auto-reload (development mode)"},
      {"--allow-public-http-client",
       "Allow *-http-client backends and server_url even when binding the API to 0.0.0.0 or ::."},
      {"--enable-vlm-preload BOOLEAN", "Preload the local VLM model during mineru-api startup."},
      {"--help", "Show this message and exit."},
  };
  return formatHelp("mineru-api [OPTIONS]", rows);
}

// click.UsageError / BadParameter as click prints them: exit status 2.
int usageError(const std::string& prog, const std::string& message) {
  // Prints and returns the status without ending the process, so callers have to return it
  // themselves.
  errWrite("Usage: " + prog + " [OPTIONS]\nTry '" + prog + " --help' for help.\n\nError: " + message + "\n");
  return 2;
}

// click.ClickException: exit status 1.
int clickError(const std::string& message) {
  // Used for failures after the arguments were accepted. As with usageError(), the caller must
  // pass the status on.
  errWrite("Error: " + message + "\n");
  return 1;
}

// MINERU_API_MAX_CONCURRENT_REQUESTS (mineru/utils/config_reader.py:172-192): unset means 3; anything
// but a positive integer is a ValueError.
std::optional<long> maxConcurrentRequests(std::string* error) {
  std::string value = env("MINERU_API_MAX_CONCURRENT_REQUESTS");
  // A null pointer means the variable is not set, and only then does the default apply. A variable
  // that is set but blank falls through and is refused below.
  const char* set = std::getenv("MINERU_API_MAX_CONCURRENT_REQUESTS");
  if (set == nullptr) return 3;
  // Surrounding white space is allowed, so " 5 " gives 5. The untrimmed value is kept for the
  // error message.
  std::string trimmed = value;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.erase(0, 1);
  char* end = nullptr;
  long n = trimmed.empty() ? 0 : std::strtol(trimmed.c_str(), &end, 10);
  // The empty case must be tested first, because strtol was not called then and end is still null.
  // "5x" fails as end stops at the x, and "0" and "-2" fail as not positive.
  if (trimmed.empty() || *end != '\0' || n <= 0) {
    *error = "ValueError: Invalid MINERU_API_MAX_CONCURRENT_REQUESTS value: " + value + ". Expected a positive integer.";
    return std::nullopt;
  }
  return n;
}

long processingWindowSize() {
  // 64 is the fallback handed to envNumber(). A setting of zero or less is raised to 1, so callers
  // never get an empty window.
  long n = envNumber("MINERU_PROCESSING_WINDOW_SIZE", 64);
  return std::max(1L, n);
}

// ---------------------------------------------------------------------------------------------

}  // namespace mineru_emu
