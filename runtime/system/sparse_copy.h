#pragma once
// Copying a file whatever it claims to weigh: only its data is copied and its holes stay holes
// (a 50 GB sparse video costs what it holds on disk), the destination's free space is checked
// before the first byte, and a copy that fails or is stopped removes what it wrote.

#include <filesystem>
#include <functional>
#include <span>

namespace quiltra::runtime {

// Copies the plain file `from` to `to`, which must not exist, with `from`'s permission bits and
// modification time. `between_pieces` is called before each piece of at most a few MiB; whatever
// it throws ends the copy. OSError naming the file: "{from} is not a plain file", "Not enough free
// space in {folder} to copy {from}: {needed} bytes needed, {free} available", "{from} changed
// while it was copied" (its size, modification or change time changed, a read came up short, or
// its name now leads to another file), or the failing call and its cause. On any failure `to` is
// removed.
void copy_file_keeping_holes(const std::filesystem::path& from, const std::filesystem::path& to,
                             const std::function<void()>& between_pieces = {});

// Before a set of copies into `folder`: OSError "Not enough free space in {folder} to copy {n}
// file(s): {needed} bytes needed, {free} available" when the data of all of them together (holes
// left out) does not fit, so that no copy of the set starts that the set cannot finish.
void require_free_space_for_copies(std::span<const std::filesystem::path> files,
                                   const std::filesystem::path& folder);

}  // namespace quiltra::runtime
