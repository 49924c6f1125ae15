// One MinerU parse run: request config, command line, the run itself with its progress stream,
// the errors that carry MinerU's output, and the artifacts picked from its output folder.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "engine/mineru.hpp"
#include "engine/mineru_api.hpp"
#include "engine/progress_stream.hpp"
#include "engine/quiet_watch.hpp"
#include "platform/environment.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"

namespace inkfold {

namespace {

namespace fs = std::filesystem;


// Folds A to Z and leaves other bytes alone, so UTF-8 names pass through intact and the result
// does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The size test has to come first: for a suffix longer than the text the subtraction would wrap
// and substr would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A float is shown with its value, so that the error explains why an integer field refused it:
// "number 1.5" rather than just "number".
std::string jsonTypeName(const Json& v) {
  if (v.is_number_float()) return "number " + v.dump();
  if (v.is_number()) return "number";
  return v.type_name();
}

Error fieldError(const char* key, const char* want, const Json& got) {
  return Error("cannot decode " + jsonTypeName(got) + " into field " + quote(key) + " of type " + want);
}

// A missing key and an explicit null both succeed and leave *out as it was, so the default stands.
// A value of another type is an error and is not converted. The two decoders below keep the same
// rule.
Status decodeText(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(fieldError(key, "string", *it));
  *out = it->get<std::string>();
  return {};
}

Status decodeInteger(const Json& obj, const char* key, std::optional<int64_t>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Unsigned is tested first because is_number_integer is true for unsigned values as well. Read
  // straight as int64_t, 9223372036854775808 would turn negative; here it is refused. A float such
  // as 3.0 matches neither test and ends in the error.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(fieldError(key, "integer", *it));
    *out = static_cast<int64_t>(v);
    return {};
  }
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return {};
  }
  return std::unexpected(fieldError(key, "integer", *it));
}

Status decodeTextList(const Json& obj, const char* key, std::vector<std::string>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(fieldError(key, "list of strings", *it));
  // Cleared only once the key is known to hold an array. A null element becomes an empty string
  // and still counts as an entry, so [null] reaches pageRange as one entry and is refused there
  // for having no dash.
  out->clear();
  for (const auto& v : *it) {
    if (v.is_null()) {
      out->emplace_back();
    } else if (v.is_string()) {
      out->push_back(v.get<std::string>());
    } else {
      return std::unexpected(fieldError(key, "list of strings", v));
    }
  }
  return {};
}

}  // namespace

// Accepts an optional sign and then digits up to the very end. Blanks, a lone sign and values out
// of range give nullopt, so callers have to trim first.
std::optional<int64_t> parseDecimalInt64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude is built unsigned, and a negative number may go one further than a positive one.
  // With 922337203685477580 read so far, a final 7 fits either way, an 8 only after a minus sign,
  // and a 9 not at all.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Checked before the step: value * 10 can wrap around 2^64 and come out small again.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Unsigned subtraction wraps in a defined way, where negating an int64_t would overflow for the
  // lowest value: 5 becomes 2^64 - 5, which converts to -5.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

namespace {

// The order of the arguments is their precedence: the first one that is not blank wins and is
// returned trimmed. Given "  ", " ocr " and "auto", the answer is "ocr".
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = trimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// An empty name passes; planMinerURun then adds no -b and leaves the choice to the program.
bool validBackend(std::string_view backend) {
  return backend.empty() || backend == "pipeline" || backend == "vlm-engine" || backend == "hybrid-engine" ||
         backend == "vlm-http-client" || backend == "hybrid-http-client";
}

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Ignores case for ASCII letters only; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

// Walks `root` depth first, each folder's entries in byte order, calling `onFile` for every
// regular file. Links are never followed and other special entries are skipped; only one
// folder handle is open at a time.
Status walkRegularFiles(const fs::path& root,
                        const std::function<Status(const fs::path& full, const fs::path& rel, const FileFacts&)>& onFile,
                        const fs::path& dir, const fs::path& rel) {
  auto listed = folderEntries(dir);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::pair<std::string, fs::path>> names;
  names.reserve(listed->size());
  for (auto& n : *listed) names.emplace_back(pathToUtf8(n), std::move(n));
  // File systems list entries in no fixed order. Sorting on the UTF-8 name makes the order of
  // entries in the archive repeatable.
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, name] : names) {
    fs::path full = dir / name;
    // At the top level rel is empty and the name stands alone. Below that it grows with each
    // folder, so a file is reported as images/1.png without the root in front.
    fs::path relative = rel.empty() ? name : rel / name;
    auto facts = fileFacts(full, false);
    if (!facts) return std::unexpected(facts.error());
    if (facts->directory) {
      if (auto ok = walkRegularFiles(root, onFile, full, relative); !ok) return ok;
    } else if (facts->regular) {
      // The first failure, whether from the file system or from onFile, ends the whole walk and is
      // passed up unchanged.
      if (auto ok = onFile(full, relative, *facts); !ok) return ok;
    }
  }
  return {};
}

// Starts the walk. A root that is a regular file is reported once under its own file name; one
// that is neither a file nor a folder succeeds without a call to onFile.
Status walkRegularFiles(const fs::path& root,
                        const std::function<Status(const fs::path&, const fs::path&, const FileFacts&)>& onFile) {
  auto facts = fileFacts(root, true);
  if (!facts) return std::unexpected(facts.error());
  if (!facts->directory) {
    if (facts->regular) return onFile(root, root.filename(), *facts);
    return {};
  }
  return walkRegularFiles(root, onFile, root, fs::path());
}

// libarchive may have no text for an error, and building a string from a null pointer is
// undefined, hence the fallback.
Error archiveError(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return Error("zip " + std::string(what) + ": " + (text != nullptr ? text : "unknown archive error"));
}

Status addFileToArchive(struct archive* a, const fs::path& full, const fs::path& rel, const FileFacts& listed) {
  // The file was listed as a regular file; open it without following a link that may have taken
  // its place, and without blocking on a pipe.
  auto opened = File::openListed(full);
  if (!opened) return std::unexpected(opened.error());
  // No open file is not an error here: the entry is left out and the walk goes on. The same
  // happens below when the opened file is not the one that was listed, because something replaced
  // it in between.
  if (!opened->isOpen()) return {};
  auto st = opened->facts();
  if (!st) return std::unexpected(st.error());
  if (!st->regular || st->identity != listed.identity) return {};

  std::string name = pathToUtf8(rel);
  // Zip entry names use forward slashes on every platform.
  std::replace(name.begin(), name.end(), '\\', '/');
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
#ifdef _WIN32
  // libarchive keeps Windows names as UTF-16 and converts them to the header's UTF-8 itself; a
  // name given as UTF-8 would pass through the ANSI code page, which cannot hold every name.
  archive_entry_copy_pathname_w(entry.get(), pathFromUtf8(name).c_str());
#else
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
#endif
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  // The mask keeps the permission bits and drops any file type bits; the type is set separately
  // above.
  archive_entry_set_perm(entry.get(), st->permissions & 07777);
  // The size is declared before the data, so the loop below reads at most this many bytes even if
  // the file grows meanwhile.
  archive_entry_set_size(entry.get(), st->size);
  archive_entry_set_mtime(entry.get(), static_cast<time_t>(st->mtimeSeconds), static_cast<long>(st->mtimeNanos));
  // libarchive results sink further below zero with severity: OK is 0, WARN -20, FAILED -25, FATAL
  // -30. Comparing with ARCHIVE_WARN lets a warning through and stops on the two worse ones.
  if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) return std::unexpected(archiveError(a, name));

  char buffer[65536];
  int64_t offset = 0;
  while (offset < st->size) {
    // The minimum keeps the last read within the declared size: a file of 70000 bytes is asked for
    // 65536 and then 4464. A read may return fewer bytes, so offset moves by what came back, and a
    // read of zero bytes ends the loop.
    auto n = opened->readAt(buffer, static_cast<size_t>(std::min<int64_t>(st->size - offset, sizeof buffer)), offset);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (archive_write_data(a, buffer, *n) < 0) return std::unexpected(archiveError(a, name));
    offset += static_cast<int64_t>(*n);
  }
  if (archive_write_finish_entry(a) < ARCHIVE_WARN) return std::unexpected(archiveError(a, name));
  return {};
}

// libarchive writes the archive through these, into a File opened owner-only.
struct ArchiveSink {
  // Borrowed: zipDirectory owns the file and closes it after the archive has been closed.
  File* file;
  int64_t offset = 0;
  // The write error itself, kept here because libarchive carries only its text. zipDirectory
  // prefers it when closing the archive fails.
  std::optional<Error> error;
};

// libarchive calls this with each finished block and expects the number of bytes taken, or -1 for
// failure. The offset moves only after a successful write, so the blocks follow each other without
// gaps.
la_ssize_t writeArchiveBytes(struct archive* a, void* data, const void* buffer, size_t length) {
  auto* sink = static_cast<ArchiveSink*>(data);
  if (auto st = sink->file->writeAt(buffer, length, sink->offset); !st) {
    sink->error = st.error();
    archive_set_error(a, EIO, "%s", st.error().message().c_str());
    return -1;
  }
  sink->offset += static_cast<int64_t>(length);
  return static_cast<la_ssize_t>(length);
}

// Puts the archive beside the output folder, not inside it. A trailing slash leaves a path without
// a file name and is removed first, so /job/out and /job/out/ both give /job/result.zip; otherwise
// the second would give /job/out/result.zip.
fs::path archivePathFor(const std::string& outputDir) {
  fs::path p = pathFromUtf8(outputDir).lexically_normal();
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p.parent_path() / "result.zip";
}

}  // namespace

Result<minerURequestConfig> decodeMinerURequestConfig(std::string_view raw) {
  auto parsed = parseJson(raw);
  if (!parsed) {
    // Invalid UTF-8 inside strings is taken as U+FFFD rather than refused.
    std::string repaired = toValidUtf8(raw);
    // Parsed again only if the repair changed something; otherwise the first error stands.
    if (repaired != raw) parsed = parseJson(repaired);
    if (!parsed) return failWrap("decode MinerU request config", parsed.error());
  }
  minerURequestConfig config;
  // A JSON null is treated like an empty object: each field keeps its default.
  if (parsed->is_null()) return config;
  if (!parsed->is_object()) {
    return failWrap("decode MinerU request config", Error("cannot decode " + jsonTypeName(*parsed) + " into an object"));
  }
  const Json& obj = *parsed;  // of duplicate keys the last one counts, as the parser keeps it
  Status ok = decodeText(obj, "backend", &config.Backend);
  // Each step runs only while the earlier ones succeeded, so the error names the first bad field
  // in this order.
  if (ok) ok = decodeText(obj, "parse_method", &config.ParseMethod);
  if (ok) ok = decodeInteger(obj, "start_page", &config.StartPage);
  if (ok) ok = decodeInteger(obj, "end_page", &config.EndPage);
  if (ok) ok = decodeTextList(obj, "page_ranges", &config.PageRanges);
  if (!ok) return failWrap("decode MinerU request config", ok.error());
  return config;
}

// Gives zero-based, inclusive page numbers, the form that planMinerURun passes on with -s and -e.
// StartPage and EndPage are already in that form and win: when either is set, PageRanges is not
// looked at. One of them alone leaves the other end open, and no setting at all leaves both open.
Result<MinerUPageRange> pageRange(const minerURequestConfig& config) {
  MinerUPageRange range;
  if (config.StartPage || config.EndPage) {
    if ((config.StartPage && *config.StartPage < 0) || (config.EndPage && *config.EndPage < 0)) {
      return fail("page indexes must be non-negative");
    }
    range.First = config.StartPage;
    range.Last = config.EndPage;
    return range;
  }
  if (config.PageRanges.empty()) return range;
  if (config.PageRanges.size() > 1) return fail("MinerU Adapter accepts one contiguous page range per task");
  const std::string& entry = config.PageRanges.front();
  size_t dash = entry.find('-');
  // Exactly one dash is required, so "5" and "1-3-5" fail here. "-3" passes this test and fails
  // below, because its start is empty.
  if (dash == std::string::npos || entry.find('-', dash + 1) != std::string::npos) {
    return fail("page_ranges must use 1-based start-end form");
  }
  auto start = parseDecimalInt64(trimSpace(std::string_view(entry).substr(0, dash)));
  if (!start || *start < 1) return fail("invalid page range start");
  auto end = parseDecimalInt64(trimSpace(std::string_view(entry).substr(dash + 1)));
  if (!end || *end < *start) return fail("invalid page range end");
  // Turns one-based pages into zero-based ones: "2 - 5" gives First 1 and Last 4. The checks above
  // ensure 1 <= start <= end, so neither result is negative.
  range.First = *start - 1;
  range.Last = *end - 1;
  return range;
}

// Settings from the request go before the configured ones, for the parse method and the backend
// alike. A refusal here comes before Execute prepares the work folder or starts a process.
Result<MinerURunPlan> planMinerURun(const EngineConfig& config, const ExecuteRequest& request,
                                    const std::optional<MinerUHelp>& help) {
  minerURequestConfig requestConfig;
  if (!request.RequestConfig.empty()) {
    auto decoded = decodeMinerURequestConfig(request.RequestConfig);
    if (!decoded) return std::unexpected(decoded.error());
    requestConfig = std::move(*decoded);
  }
  MinerURunPlan plan;
  plan.ParseMethod = firstNonEmpty({requestConfig.ParseMethod, config.Method, "auto"});
  if (plan.ParseMethod != "auto" && plan.ParseMethod != "txt" && plan.ParseMethod != "ocr") {
    return fail("unsupported parse_method " + quote(plan.ParseMethod));
  }
  plan.Backend = firstNonEmpty({requestConfig.Backend, config.Backend});
  if (!validBackend(plan.Backend)) return fail("unsupported backend " + quote(plan.Backend));
  // Two names are kept apart: plan.Backend is the one asked for and goes into the result metadata,
  // while backendArg is what backendForProgram returns for it and goes on the command line.
  std::string backendArg = plan.Backend;
  if (!plan.Backend.empty()) {
    auto named = backendForProgram(plan.Backend, help);
    if (!named) return std::unexpected(named.error());
    backendArg = *named;
  }
  auto range = pageRange(requestConfig);
  if (!range) return std::unexpected(range.error());

  auto& args = plan.Args;
  args = {"-p", request.InputPath, "-o", request.OutputDir, "-m", plan.ParseMethod};
  if (!config.APIURL.empty()) {
    args.push_back("--api-url");
    args.push_back(config.APIURL);
  }
  if (!backendArg.empty()) {
    args.push_back("-b");
    args.push_back(backendArg);
  }
  if (range->First) {
    args.push_back("-s");
    args.push_back(std::to_string(*range->First));
  }
  if (range->Last) {
    args.push_back("-e");
    args.push_back(std::to_string(*range->Last));
  }
  // Each extra is added as one argument, so a value with spaces is not split here.
  for (const auto& extra : config.ExtraArgs) args.push_back(extra);
  // The published MinerU has no such option and does not refuse it either: it hands it on to its
  // model engine, which fails every parse on the vlm and hybrid backends.
  if (!help || help->ListsProgressJsonl) args.push_back("--progress-jsonl");
  return plan;
}

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::map<std::string, std::string>& configured) {
  // Filtered before the merge, so that an unusable configured entry does not remove the inherited
  // variable of the same name.
  std::vector<std::pair<std::string, std::string>> usable;
  for (const auto& [name, value] : configured) {
    // A name with "=" or a NUL byte cannot be passed as one variable; it is left out rather
    // than turned into another variable.
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      continue;
    }
    usable.emplace_back(name, value);
  }
  std::vector<std::string> out;
  out.reserve(inherited.size() + usable.size());
  for (const auto& entry : inherited) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // The agent's own join token is a credential the engine has no use for.
    if (equalFold(name, "INKFOLD_JOIN_TOKEN")) continue;
    // Case is ignored because Windows treats Path and PATH as one variable. The inherited entry is
    // dropped and the configured one is appended below in its own spelling.
    bool replaced = std::any_of(usable.begin(), usable.end(), [&](const auto& kv) { return equalFold(kv.first, name); });
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [name, value] : usable) out.push_back(name + "=" + value);
  return out;
}

Result<MinerURunFolders> prepareMinerURunFolders(const ExecuteRequest& request) {
  fs::path output = pathFromUtf8(request.OutputDir).lexically_normal();
  if (!output.has_filename() && output.has_parent_path()) output = output.parent_path();
  MinerURunFolders folders;
  std::error_code absoluteError;
  // The work folder is the parent of the output folder. A bare "out" has an empty parent, so "."
  // stands in and gives the current folder.
  folders.work = fs::absolute(output.parent_path().empty() ? fs::path(".") : output.parent_path(), absoluteError);
  if (absoluteError) return fail("work folder of " + quote(request.OutputDir) + ": " + absoluteError.message());
  const fs::path input = pathFromUtf8(request.InputPath).filename();
  // An input file called tmp in the work folder would stand in the way of a folder with that name,
  // so the temporary folder then takes another one.
  folders.temp = folders.work / (input == fs::path("tmp") ? "mineru-tmp" : "tmp");
  if (auto made = makeDirs(folders.temp); !made) return std::unexpected(made.error());
  return folders;
}

// Layers from weakest to strongest: inherited, platform, the values set here, configured. The
// configured map is merged last, so it can still replace the temporary folder or the timeout.
std::vector<std::string> minerURunEnvironment(const std::vector<std::string>& inherited,
                                              const std::map<std::string, std::string>& configured,
                                              const fs::path& tempDir,
                                              const std::map<std::string, std::string>& platform) {
  const std::string temp = pathToUtf8(tempDir);
  std::map<std::string, std::string> ours = platform;
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) ours[name] = temp;
  ours["MINERU_TASK_RESULT_TIMEOUT_SECONDS"] = "604800";
  return mergeEnvironment(mergeEnvironment(inherited, ours), configured);
}

Result<std::vector<fs::path>> collectOutputFiles(const fs::path& directory) {
  std::vector<fs::path> files;
  Status walked = walkRegularFiles(directory, [&](const fs::path& full, const fs::path&, const FileFacts&) -> Status {
    files.push_back(full);
    return {};
  });
  // Shorter paths come first, and equal lengths go by bytes. selectMarkdown and selectContentList
  // take the first match, so this order makes the choice: out/b.md wins over out/a/a.md.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    const std::string x = pathToUtf8(a);
    const std::string y = pathToUtf8(b);
    if (x.size() != y.size()) return x.size() < y.size();
    return x < y;
  });
  if (!walked) return std::unexpected(walked.error());
  return files;
}

std::optional<fs::path> selectMarkdown(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    if (endsWith(lower(pathToUtf8(f)), ".md")) return f;
  }
  return std::nullopt;
}

std::optional<fs::path> selectContentList(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    std::string base = lower(pathToUtf8(f.filename()));
    // The suffix test also accepts a name with something in front, such as
    // report_content_list.json. The v2 form must be the whole name, so report_content_list_v2.json
    // is passed over.
    if (endsWith(base, "content_list.json") || base == "content_list_v2.json") return f;
  }
  return std::nullopt;
}

Status zipDirectory(const fs::path& directory, const fs::path& archivePath) {
  auto out = File::openWrite(archivePath, true);
  if (!out) return std::unexpected(out.error());
  // Taken from the open handle, so that the walk can recognise the archive by file identity
  // instead of comparing paths.
  FileIdentity self;
  if (auto facts = out->facts(); facts) self = facts->identity;
  const std::string archiveName = pathToUtf8(archivePath);

  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(), archive_write_free);
  if (!a) return fail("zip " + archiveName + ": out of memory");
  ArchiveSink sink{&*out, 0, std::nullopt};
  Status walked;
  // The format has to be set before its options, and all of them before archive_write_open2
  // connects the sink. A last block of 1 byte turns padding off; otherwise zeros could follow the
  // end of the zip data.
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:hdrcharset=UTF-8") < ARCHIVE_WARN ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &sink, nullptr, writeArchiveBytes, nullptr, nullptr) != ARCHIVE_OK) {
    return std::unexpected(archiveError(a.get(), archiveName));
  }
  walked = walkRegularFiles(directory, [&](const fs::path& full, const fs::path& rel, const FileFacts& st) -> Status {
    if (st.identity == self) return {};  // never the archive itself
    return addFileToArchive(a.get(), full, rel, st);
  });
  // Closing writes the zip's central directory through the sink, so it must come before the file
  // itself is closed. It also runs after a failed walk.
  int closed = archive_write_close(a.get());
  std::optional<Error> finishError;
  if (closed < ARCHIVE_WARN) finishError = sink.error ? *sink.error : archiveError(a.get(), archiveName);
  Status closedFile = out->close();
  // The walk's error goes first, as the earliest one; a failed close may only be its consequence.
  // The file's own close is checked too, since a delayed write error can surface there.
  if (!walked) return walked;
  if (finishError) return std::unexpected(*finishError);
  return closedFile;
}

// Best effort: an id whose URL does not pass the check is skipped and the answers are dropped, so
// one failure does not keep the other tasks from being cancelled.
void cancelMinerUTasks(const Context& ctx, const std::string& apiURL, const std::vector<std::string>& taskIDs,
                       HttpTransport* transport) {
  // Holds on to the default transport for the length of the call, as the raw pointer below does
  // not own it.
  auto shared = transport == nullptr ? HttpTransport::shared() : nullptr;
  if (transport == nullptr) transport = shared.get();
  for (const auto& id : taskIDs) {
    std::string url = minerUServiceURL(apiURL, "/tasks/" + escapePathSegment(id) + "/cancel");
    if (!checkMinerUHttpURL(url)) continue;
    HttpRequest request;
    request.method = "POST";  // without a body: "Content-Length: 0" and no content type
    request.url = url;
    request.bodyLimit = kMinerUAnswerLimit;
    (void)transport->send(ctx, std::move(request));
  }
}

Result<std::vector<ExecutionArtifact>> pickMinerUArtifacts(const ExecuteRequest& request) {
  std::vector<ExecutionArtifact> artifacts;
  // The folder is listed once and serves all formats, in the order requested. The first format
  // that cannot be served fails the whole call, including the artifacts already picked; an empty
  // list of formats gives an empty result.
  auto files = collectOutputFiles(pathFromUtf8(request.OutputDir));
  if (!files) return std::unexpected(files.error());
  for (const auto& format : request.ResultFormats) {
    ExecutionArtifact artifact;
    if (format == "markdown") {
      auto path = selectMarkdown(*files);
      if (!path) return fail("MinerU output does not contain a Markdown file");
      artifact = {"markdown", "full.md", pathToUtf8(*path), "text/markdown; charset=utf-8"};
    } else if (format == "structured_json") {
      auto path = selectContentList(*files);
      if (!path) return fail("MinerU output does not contain content_list JSON");
      artifact = {"structured_json", "content_list.json", pathToUtf8(*path), "application/json"};
    } else if (format == "raw_archive") {
      fs::path archive = archivePathFor(request.OutputDir);
      if (auto zipped = zipDirectory(pathFromUtf8(request.OutputDir), archive); !zipped) return std::unexpected(zipped.error());
      artifact = {"raw_archive", "result.zip", pathToUtf8(archive), "application/zip"};
    } else {
      return fail("unsupported result format " + quote(format));
    }
    artifacts.push_back(std::move(artifact));
  }
  return artifacts;
}

Result<ExecutionResult> MinerUAdapter::Execute(const Context& ctx, const ExecuteRequest& request) {
  auto [executable, version] = detected();
  if (executable.empty()) {
    auto detectedNow = Detect(ctx);
    if (!detectedNow) return std::unexpected(detectedNow.error());
    // The two names hold copies from before Detect ran, so they have to be read again.
    std::tie(executable, version) = detected();
  }
  if (auto made = makeDirs(pathFromUtf8(request.OutputDir)); !made) return std::unexpected(made.error());
  auto plan = planMinerURun(config_, request, help());
  if (!plan) return std::unexpected(plan.error());

  auto folders = prepareMinerURunFolders(request);
  if (!folders) return std::unexpected(folders.error());

  ProcessLaunch launch;
  std::error_code absoluteError;
  // The process runs in the work folder, where a relative program path could point elsewhere, so
  // it is made absolute first. If that fails, the path is used as it stands.
  launch.program = fs::absolute(pathFromUtf8(executable), absoluteError);
  if (absoluteError) launch.program = pathFromUtf8(executable);
  launch.args = plan->Args;
  launch.env = minerURunEnvironment(currentEnvironment(), config_.Environment, folders->temp, pythonUtf8Environment());
  launch.workingDir = folders->work;
  launch.lowPriority = engineRunsLow(config_);
  // Works on the finished environment, after the configured values have been merged in.
  if (gpus) launch.env = withGpuMemory(std::move(*launch.env), gpus->gpus());
  launch.suspension = suspension;

  // The published MinerU (its help does not list the record option) gets the quiet watch until
  // it reports its first page done; a program that writes records keeps the Runner's rule alone.
  const auto programHelp = help();
  const bool published = programHelp && !programHelp->ListsProgressJsonl;
  // The run gets its own context: the quiet watch can end it while ctx stays untouched, which is
  // how the code below tells a stalled program from a caller who cancelled.
  auto [runCtx, endRun] = Context::withCancel(ctx);
  std::optional<QuietWatch> quiet;
  if (published) {
    quiet.emplace(stallTimeout, [endRun] { endRun(); }, [s = suspension] { return runningNow(s.get()); });
  }
  auto onProgress = [&](const ExecutionProgress& p) {
    // Both numbers must be above zero: 0 of 12 pages leaves the watch armed, 1 of 12 disarms it.
    if (quiet && p.Total > 0 && p.Current > 0) quiet->disarm();
    if (request.Progress) request.Progress(p);
  };
  limitedBuffer captured;
  auto writer = newMinerUProgressWriter(&captured, onProgress);
  auto started = Clock::now();
  Status run = runProcess(runCtx, launch, [&](std::string_view bytes) {
    // Any output counts as a sign of life, whether or not the writer finds progress in it.
    if (quiet) quiet->heard();
    writer.Write(bytes);
  });
  auto durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  // Must be read before the reset below destroys the watch.
  const auto quietFor = quiet ? quiet->fired() : std::nullopt;
  quiet.reset();
  endRun();
  // If the caller has cancelled as well, that takes precedence over the stall and the code below
  // deals with it.
  if (quietFor && !ctx.done()) return std::unexpected(parsingProgressStalled({0, 0, *quietFor}));

  if (!run) {
    // A program that fails may have been changed underneath us: the next detection asks it again.
    if (!ctx.done()) forgetQueries();
    if (ctx.done() && !config_.APIURL.empty()) {
      // Killing the local client does not stop the service's own tasks.
      auto [detached, cancel] = Context::withTimeout(Context::withoutCancel(ctx), apiTimeout);
      // ctx is already done, so requests made with it would end at once. The detached context
      // drops that cancellation, and apiTimeout limits how long the cancelling may take.
      cancelMinerUTasks(detached, config_.APIURL, writer.TaskIDs(), transport.get());
      cancel();
    }
    ExecutionProgress last = writer.LastProgress();
    std::string withOutput = run.error().message() + ": " + captured.String();
    // A failure this late counts as one of handing over the result: at 99 percent it gets the
    // typed MinerUResultTransferError, at 98 the plain execution error, unless the phase is
    // already "transferring". Both carry the captured output and keep the run's error as their
    // cause.
    if (last.Phase == "transferring" || last.Percent >= 99) {
      Error inner = Error::withCause(withOutput, run.error());
      return std::unexpected(Error::typedWithCause("MinerU result transfer failed: " + inner.message(),
                                                   MinerUResultTransferError{inner}, inner));
    }
    return std::unexpected(Error::withCause("mineru execution failed: " + withOutput, run.error()));
  }

  return minerUExecutionResult(request, *plan, version, static_cast<int64_t>(durationMs));
}

// The backend entry is the name asked for, and is empty if neither the request nor the
// configuration set one. A missing artifact fails the whole result even though the run itself
// succeeded.
Result<ExecutionResult> minerUExecutionResult(const ExecuteRequest& request, const MinerURunPlan& plan,
                                              const std::string& version, int64_t durationMs) {
  ExecutionResult result;
  result.Metadata["engine"] = "mineru";
  result.Metadata["engine_version"] = version;
  result.Metadata["duration_ms"] = durationMs;
  result.Metadata["backend"] = plan.Backend;
  result.Metadata["parse_method"] = plan.ParseMethod;

  auto artifacts = pickMinerUArtifacts(request);
  if (!artifacts) return std::unexpected(artifacts.error());
  result.Artifacts = std::move(*artifacts);
  return result;
}

}  // namespace inkfold
