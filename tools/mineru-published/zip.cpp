// Zip archives of a task's output (libarchive).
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

#include <archive.h>
#include <archive_entry.h>

#include "emulator.hpp"

namespace mineru_emu {

// ---------------------------------------------------------------------------------------------
// Zip archives (libarchive)

bool writeZip(const fs::path& zipPath, const fs::path& root, std::string* error) {
  // The deleter frees the archive on every return path. The error text belongs to the archive, so
  // it is copied into *error while the handle is still alive.
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(a.get());
  if (archive_write_open_filename(a.get(), toUtf8(zipPath).c_str()) != ARCHIVE_OK) {
    *error = archive_error_string(a.get());
    return false;
  }
  std::vector<fs::path> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The uploads beside the results are not part of a result (mineru/cli/fast_api.py:484-492).
    if (*fs::relative(e.path(), root).begin() != "uploads") entries.push_back(e.path());
  }
  // Directory iteration has no defined order. Sorting gives the same entry order for the same tree
  // and puts a folder before its contents, as "auto" compares less than "auto/images".
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    std::string name = toUtf8(fs::relative(p, root));
    // Zip names use forward slashes, while a relative path on Windows comes with backslashes.
    std::replace(name.begin(), name.end(), '\\', '/');
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    bool dir = fs::is_directory(p);
    // The trailing slash marks a folder in a zip: root/auto/images is stored as "auto/images/".
    archive_entry_set_pathname_utf8(entry.get(), (dir ? name + "/" : name).c_str());
    archive_entry_set_filetype(entry.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), dir ? 0755 : 0644);
    std::string data = dir ? std::string() : readFile(p);
    // The size goes into the header, which is written ahead of the data, so the whole file is read
    // into memory first.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK ||
        (!data.empty() && archive_write_data(a.get(), data.data(), data.size()) < 0)) {
      *error = archive_error_string(a.get());
      return false;
    }
  }
  // With the switch at 1 the archive gains an entry whose first path part is "..", which
  // extractZip refuses.
  if (envNumber("MINERU_EMU_RESULT_ESCAPE") == 1) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    const std::string data = "outside\n";
    archive_entry_set_pathname_utf8(entry.get(), "../escaped.txt");
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK ||
        archive_write_data(a.get(), data.data(), data.size()) < 0) {
      *error = archive_error_string(a.get());
      return false;
    }
  }
  // Closing writes the zip's central directory, so an error can still appear here. The deleter
  // alone would drop that result.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    *error = archive_error_string(a.get());
    return false;
  }
  return true;
}

// Unpacks a result zip into the output folder, refusing entries that would leave it
// (mineru/cli/api_client.py:1042-1065).
bool extractZip(const std::string& zip, const fs::path& outDir, std::string* error) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) {
    *error = archive_error_string(a.get());
    return false;
  }
  fs::create_directories(outDir);
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname_utf8(entry);
    // The UTF-8 getter returns null when the stored name cannot be converted; the name is then
    // taken as it stands.
    std::string name = raw != nullptr ? raw : archive_entry_pathname(entry);
    fs::path rel = fromUtf8(name);
    bool unsafe = name.empty() || name[0] == '/' || rel.has_root_path();
    // The test is on whole path parts: "a/../b" is refused although it would stay inside, while
    // "a..b" passes.
    for (const auto& part : rel) unsafe = unsafe || part == "..";
    if (unsafe) {
      *error = "Refusing to extract unsafe ZIP entry: " + name;
      return false;
    }
    fs::path target = outDir / rel;
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      fs::create_directories(target);
      continue;
    }
    // An archive may hold a file without an entry for its folder, so the parents are made here
    // too.
    fs::create_directories(target.parent_path());
    std::string data;
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    // A read ends with 0 at the end of the entry and a negative value on error, so a damaged entry
    // is not written out.
    if (n < 0 || !writeFile(target, data)) {
      *error = "cannot write " + toUtf8(target);
      return false;
    }
  }
  // Only ARCHIVE_EOF is a normal end; a mere warning from the header read also stops the loop and
  // fails the call.
  if (rc != ARCHIVE_EOF) {
    *error = archive_error_string(a.get());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

}  // namespace mineru_emu
