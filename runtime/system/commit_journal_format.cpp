// The commit journal on disk: one field per line, tab separated, written whole under a temporary
// name and renamed into place; read with a size bound, every path checked to be a plain relative
// one before anything uses it.

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "runtime/errors.h"
#include "runtime/system/commit_journal.h"
#include "runtime/system/owner_lock.h"

namespace quiltra::runtime {

namespace fs = std::filesystem;

namespace {

// write_aside puts this header on the journals it writes, while read turns the header it meets
// into flags that say which lines and how many fields to expect. A change to the fields of a line
// therefore needs a new header here and a matching flag in read.
constexpr std::string_view COMMIT_JOURNAL_HEADER = "quiltra-commit-journal 7";
// Read too: without the folder of a deciding journal, which is then the base folder (6), without
// the identity of a decided journal's folder as well (5), without commits made together (4),
// without file versions as well (3), and without folder identities either (2).
constexpr std::string_view DECIDED_IN_BASE_JOURNAL_HEADER = "quiltra-commit-journal 6";
constexpr std::string_view TOGETHER_JOURNAL_HEADER = "quiltra-commit-journal 5";
constexpr std::string_view SINGLE_JOURNAL_HEADER = "quiltra-commit-journal 4";
constexpr std::string_view FOLDERS_ONLY_JOURNAL_HEADER = "quiltra-commit-journal 3";
constexpr std::string_view PATHS_ONLY_JOURNAL_HEADER = "quiltra-commit-journal 2";
// A journal lists a commit's files: far below this, which bounds what a damaged one costs.
constexpr std::size_t MAX_JOURNAL_BYTES = 16 << 20;
// Stands for a file version that is not there, and for each of the three identity fields of a
// decided journal's folder when that is not known. A real version contains colons, so the two
// cannot be confused.
constexpr std::string_view NO_VERSION = "-";

// Paths are kept byte for byte, with '\\', '\t' and '\n' escaped.
std::string escape_field(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Splitting and unescaping happen in one pass, so an escaped tab stays inside its field. The
// result holds at least one field, even for an empty line, which lets callers look at fields[0]
// unchecked.
std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      // A character other than t or n after a backslash stands for itself, which is how a doubled
      // backslash becomes one again. A lone backslash at the end of the line is kept by the branch
      // below.
      fields.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// A path a journal names: relative, without "." or "..", and no longer than any path a commit
// makes (links are met, and refused, at each step).
fs::path plain_path(const std::string& text) {
  const fs::path path(text);
  bool plain = !text.empty() && text.size() < PATH_MAX && path.is_relative();
  // A trailing slash shows up as an empty last part, so "a/b/" is refused while "a/b" passes.
  for (const auto& part : path) plain = plain && !part.empty() && part != "." && part != "..";
  if (!plain) throw ValueError(fmt::format("names a path outside its folder: {}", text));
  return path;
}

// Five parts joined by colons, which parse_version counts: device, inode, birth, size, modified.
// Nanoseconds are written without padding and are a plain count, not a decimal fraction: 7.5 means
// 7 seconds and 5 nanoseconds.
std::string version_field(const std::optional<FileIdentity>& version) {
  if (!version) return std::string(NO_VERSION);
  return fmt::format("{}:{}:{}.{}:{}:{}.{}", version->entry.device, version->entry.inode,
                     version->entry.birth.tv_sec, version->entry.birth.tv_nsec, version->size,
                     version->modified.tv_sec, version->modified.tv_nsec);
}

// The whole text has to be one number: "12x", an empty text and a value too large for Number all
// throw, so a damaged identity is never read as a different valid one.
template <class Number>
Number number_of(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw ValueError("an unreadable identity");
  }
  return value;
}

std::timespec time_of(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) throw ValueError("an unreadable identity");
  return {number_of<std::time_t>(text.substr(0, dot)), number_of<long>(text.substr(dot + 1))};
}

FolderIdentity parse_identity(const std::string& device, const std::string& inode,
                              const std::string& birth) {
  return {number_of<dev_t>(device), number_of<ino_t>(inode), time_of(birth)};
}

std::optional<FileIdentity> parse_version(std::string_view text) {
  if (text == NO_VERSION) return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = text.find(':', start);
    // For the last part end is npos, and the huge length that results is cut by substr to what is
    // left of the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() != 5) throw ValueError("an unreadable identity");
  return FileIdentity{{number_of<dev_t>(parts[0]), number_of<ino_t>(parts[1]), time_of(parts[2])},
                      number_of<off_t>(parts[3]),
                      time_of(parts[4])};
}

// Reads from the descriptor's current position to the end of the file, so the caller has to hand
// it over positioned at the start.
std::string read_bounded(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ValueError(fmt::format("unreadable: {}", std::strerror(errno)));
    if (got == 0) return text;
    // Checked before appending, so the text never grows past the bound; a file of exactly that
    // size is still accepted.
    if (text.size() + static_cast<std::size_t>(got) > MAX_JOURNAL_BYTES) {
      throw ValueError("larger than any journal");
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

// Yields three fields with the tabs already between them, so it goes into a line unescaped and
// counts as three there: a root line has four fields, a place line five.
std::string identity_text(const FolderIdentity& identity) {
  return fmt::format("{}\t{}\t{}.{}", identity.device, identity.inode, identity.birth.tv_sec,
                     identity.birth.tv_nsec);
}

FolderIdentity identity_from_text(std::string_view text) {
  const auto fields = split_fields(text);
  if (fields.size() != 3) throw ValueError("an unreadable identity");
  return parse_identity(fields[0], fields[1], fields[2]);
}

// Until the rename, whatever journal already has this name stays untouched. The descriptor
// returned is the one write_aside opened and locked, and after the rename it refers to the file
// now under the final name.
UniqueFd CommitJournal::write(const ConfinedFolder& root_folder, std::string_view name,
                              CommitSteps& steps) const {
  const fs::path temporary(fmt::format("{}.tmp", name));
  UniqueFd fd = write_aside(root_folder, temporary.string());
  steps.next();
  if (const int error = root_folder.rename(temporary, fs::path(name))) {
    root_folder.fail("write the commit journal", fs::path(name), error);
  }
  // The fsync in write_aside covers the file's contents; the new name is an entry of the folder
  // and is flushed separately, or a crash could undo the rename.
  root_folder.sync_folder({});
  return fd;
}

// The text is built completely in memory before a file is touched. Header and direction must be
// the first two lines and "end" the last, since read depends on those positions; the lines between
// them are told apart by their first field.
UniqueFd CommitJournal::write_aside(const ConfinedFolder& root_folder,
                                    std::string_view temporary_name) const {
  std::string text = fmt::format("{}\n{}\n", COMMIT_JOURNAL_HEADER,
                                 direction == Direction::FORWARD ? "forward" : "back");
  const auto add = [&](std::string_view kind, const std::string& value) {
    text += fmt::format("{}\t{}\n", kind, escape_field(value));
  };
  // read refuses a journal with the current header that has no root line, so note_places has to
  // have filled in root before this is called.
  if (root) text += fmt::format("root\t{}\n", identity_text(*root));
  for (const auto& place : places) {
    text += fmt::format("place\t{}\t{}\n", identity_text(place.identity),
                        escape_field(place.path.string()));
  }
  for (const auto& folder : folders) add("folder", folder.string());
  for (const auto& file : files) {
    // Seven fields with the kind, in the order read takes them by index: the replaces flag,
    // staged, target, backup, then the new version before the old one.
    text += fmt::format("file\t{}\t{}\t{}\t{}\t{}\t{}\n", file.replaces ? 1 : 0,
                        escape_field(file.staged.string()), escape_field(file.target.string()),
                        escape_field(file.backup.string()), version_field(file.new_version),
                        version_field(file.old_version));
  }
  for (const auto& folder : staging) add("staging", folder);
  for (const auto& folder : backups) add("backup", folder);
  if (decided_by) {
    text += fmt::format("decided_by\t{}\t{}\t{}\n", identity_text(decided_by->folder),
                        escape_field(decided_by->journal), escape_field(decided_by->root.string()));
  }
  if (decides) {
    // Three dashes keep the line at six fields when the folder's identity is not known. The root
    // comes before the journal name here, the reverse of the decided_by line.
    text += fmt::format("decides\t{}\t{}\t{}\n",
                        decides->folder ? identity_text(*decides->folder) : "-\t-\t-",
                        escape_field(decides->root.string()), escape_field(decides->journal));
  }
  // A journal cut short lacks this line, and read then refuses it as incomplete.
  text += "end\n";

  const fs::path temporary(temporary_name);
  UniqueFd fd;
  for (;;) {  // locked before anyone could take it for a leftover
    // O_EXCL fails on an existing name, so a leftover is removed first; the file opened next is
    // then newly made by this call.
    root_folder.unlink(temporary);
    fd = root_folder.open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd.is_open()) root_folder.fail("write the commit journal", temporary, errno);
    lock_exclusive(fd.get(), true);
    // Between open and lock another process may have removed or replaced the name. The lock would
    // then be on a file nobody can find by that name, so the loop starts again with a new one.
    if (root_folder.is_entry(fd.get(), temporary)) break;
  }
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) root_folder.fail("write the commit journal", temporary, errno);
    done += static_cast<std::size_t>(wrote);
  }
  // Must come before the caller renames the file, or after a crash the final name could lead to
  // contents that never reached the disk.
  if (::fsync(fd.get()) != 0) root_folder.fail("flush the commit journal", temporary, errno);
  return fd;
}

CommitJournal CommitJournal::read(int fd) {
  const std::string text = read_bounded(fd);
  std::vector<std::string_view> lines;
  // The lines are views into text, which has to outlive them. A last line without a newline still
  // counts, because a failed find is capped to the size of the text.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 2 ||
      (lines[0] != COMMIT_JOURNAL_HEADER && lines[0] != TOGETHER_JOURNAL_HEADER &&
       lines[0] != DECIDED_IN_BASE_JOURNAL_HEADER && lines[0] != SINGLE_JOURNAL_HEADER &&
       lines[0] != FOLDERS_ONLY_JOURNAL_HEADER && lines[0] != PATHS_ONLY_JOURNAL_HEADER)) {
    throw ValueError("not a commit journal of this version");
  }
  // The flags build on each other. With header 6, identities, together and versions hold, a
  // decides line has six fields and a decided_by line five; with header 5 the decides line has
  // only three.
  const bool identities = lines[0] != PATHS_ONLY_JOURNAL_HEADER;
  const bool decided_in_base = lines[0] != COMMIT_JOURNAL_HEADER;
  const bool together = !decided_in_base || lines[0] == DECIDED_IN_BASE_JOURNAL_HEADER ||
                        lines[0] == TOGETHER_JOURNAL_HEADER;
  const bool versions = together || lines[0] == SINGLE_JOURNAL_HEADER;
  // The decided journal's folder by identity too.
  const std::size_t decides_fields = together && lines[0] != TOGETHER_JOURNAL_HEADER ? 6 : 3;
  CommitJournal journal;
  if (lines[1] != "forward" && lines[1] != "back") throw ValueError("no direction");
  journal.direction = lines[1] == "back" ? Direction::BACK : Direction::FORWARD;
  // Only looked at, never acted in: a journal's own steps stay in its folder.
  const auto other_folder = [](const std::string& text) {
    const fs::path folder(text);
    if (!folder.is_absolute() || text.size() >= PATH_MAX) {
      throw ValueError(fmt::format("names no folder of a journal made with it: {}", text));
    }
    return folder;
  };
  const auto one_name = [](const std::string& name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.find('/') != std::string::npos) {
      throw ValueError(fmt::format("names a folder that is not one of its own: {}", name));
    }
    return name;
  };
  // Staged files and backups lie in the commit's own folders.
  const auto within = [](const std::string& text, std::string_view prefix) {
    fs::path path = plain_path(text);
    // plain_path has already refused an empty text, so there is a first part to look at. At least
    // two parts are required because the folder alone does not name a file in it.
    if (!path.begin()->string().starts_with(prefix) ||
        std::distance(path.begin(), path.end()) < 2) {
      throw ValueError(fmt::format("names a file outside its folders: {}", text));
    }
    return path;
  };
  const std::size_t file_fields = versions ? 7 : 5;
  bool ended = false;
  // Reading stops at the first "end" line; whatever follows it is ignored.
  for (std::size_t i = 2; i < lines.size() && !ended; ++i) {
    const auto fields = split_fields(lines[i]);
    const std::string& kind = fields[0];
    if (kind == "end" && fields.size() == 1) {
      ended = true;
    } else if (kind == "file" && fields.size() == file_fields &&
               (fields[1] == "0" || fields[1] == "1")) {
      File file;
      file.staged = within(fields[2], STAGING_FOLDER_PREFIX);
      file.target = plain_path(fields[3]);
      file.backup = within(fields[4], BACKUP_FOLDER_PREFIX);
      file.replaces = fields[1] == "1";
      if (versions) {
        file.new_version = parse_version(fields[5]);
        file.old_version = parse_version(fields[6]);
      }
      journal.files.push_back(std::move(file));
    } else if (fields.size() == 2 && kind == "folder") {
      journal.folders.push_back(plain_path(fields[1]));
    } else if (fields.size() == 2 && kind == "staging") {
      journal.staging.push_back(one_name(fields[1], STAGING_FOLDER_PREFIX));
    } else if (fields.size() == 2 && kind == "backup") {
      journal.backups.push_back(one_name(fields[1], BACKUP_FOLDER_PREFIX));
    } else if (identities && fields.size() == 4 && kind == "root" && !journal.root) {
      // A second root line does not match this branch and ends in the error below; repeated
      // decided_by and decides lines are refused the same way.
      journal.root = parse_identity(fields[1], fields[2], fields[3]);
    } else if (together && fields.size() == (decided_in_base ? 5 : 6) && kind == "decided_by" &&
               !journal.decided_by) {
      journal.decided_by = {parse_identity(fields[1], fields[2], fields[3]),
                            one_name(fields[4], JOURNAL_FILE_PREFIX),
                            decided_in_base ? fs::path() : other_folder(fields[5])};
    } else if (together && fields.size() == decides_fields && kind == "decides" &&
               !journal.decides) {
      // Index of the root path, with the journal name right after it: 3 - 2 = 1 without the
      // folder's identity, 6 - 2 = 4 with it.
      const std::size_t at = decides_fields - 2;
      journal.decides = {other_folder(fields[at]), one_name(fields[at + 1], JOURNAL_FILE_PREFIX),
                         std::nullopt};
      // Only in the six-field form is fields[1] a device or a dash; in the short form it is the
      // root path.
      if (at == 4 && fields[1] != NO_VERSION) {
        journal.decides->folder = parse_identity(fields[1], fields[2], fields[3]);
      }
    } else if (identities && fields.size() == 5 && kind == "place") {
      journal.places.push_back(
          {plain_path(fields[4]), parse_identity(fields[1], fields[2], fields[3])});
    } else {
      // An unknown kind or a wrong number of fields rejects the whole journal, so recovery never
      // acts on part of one.
      throw ValueError("an unreadable line");
    }
  }
  if (!ended) throw ValueError("incomplete");
  // Journals with header 2 keep an empty root, which copied_from treats like a copy, so locate
  // leaves their paths as written.
  if (identities && !journal.root) throw ValueError("no identity of its folder");
  // locate relies on this order: it checks whether a missing place lies in a folder already found
  // lost, which works only when the parent was handled earlier.
  std::ranges::sort(journal.places, {}, &Place::path);  // parents first
  return journal;
}

}  // namespace quiltra::runtime
