// Page texts of the small PDF documents the tests and the demo make: each page draws its text with
// "(...) Tj" in an uncompressed content stream. Shared by the engine stand-ins on Windows, where
// poppler is not at hand.
#pragma once

#include <string>
#include <vector>

namespace inkfold::tools {

// The pages' texts in the order they appear in the file, one shown string per line; false with
// `error` set when `pdf` is not such a document.
inline bool readSimplePdfPages(const std::string& pdf, std::vector<std::string>* pages, std::string* error) {
  if (pdf.rfind("%PDF-", 0) != 0) {
    *error = "not a PDF file";
    return false;
  }
  for (size_t at = pdf.find("stream\n"); at != std::string::npos; at = pdf.find("stream\n", at)) {
    if (at >= 3 && pdf.compare(at - 3, 3, "end") == 0) {
      at += 7;
      continue;
    }
    size_t begin = at + 7, end = pdf.find("endstream", begin);
    if (end == std::string::npos) break;
    std::string content = pdf.substr(begin, end - begin), text;
    at = end + 9;
    if (content.rfind("BT ", 0) != 0) continue;  // not a page's text (padding, images)
    for (size_t open = content.find('('); open != std::string::npos; open = content.find('(', open)) {
      std::string piece;
      size_t i = open + 1;
      for (; i < content.size() && content[i] != ')'; ++i) {
        if (content[i] == '\\' && i + 1 < content.size()) ++i;
        piece += content[i];
      }
      if (!text.empty()) text += '\n';  // one shown string per line, as the documents are made
      text += piece;
      open = i;
    }
    pages->push_back(text);
  }
  if (pages->empty()) {
    *error = "no readable pages";
    return false;
  }
  return true;
}

}  // namespace inkfold::tools
