// An open file with positioned reads and writes, safe to use from several threads at distinct
// offsets. Paths are UTF-8 text wrapped in std::filesystem::path (see fsutil.h).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error.h"

class File {
 public:
  // CreateNew fails with kind Exists when the name is taken; Append creates the file when missing
  // and every append() goes to its end. perms apply to a file this call creates (POSIX; Windows
  // files take their folder's access rules). Never inherited by child programs.
  enum class Mode { Read, ReadWriteTruncate, CreateNew, Append };
  static Result<std::unique_ptr<File>> open(const std::filesystem::path& path, Mode mode,
                                            std::filesystem::perms perms = std::filesystem::perms(0666));
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Result<size_t> pwrite(const void* data, size_t n, int64_t offset);
  Result<size_t> pread(void* data, size_t n, int64_t offset);
  // Writes all of data at the end of a file opened with Mode::Append.
  Result<void> append(std::string_view data);
  // Writes all n bytes at offset or fails.
  Result<void> pwriteAll(const void* data, size_t n, int64_t offset);
  // Gives the file its full length, claiming the space where the file system can; a drive
  // without room for it fails with kind NoSpace rather than leaving a file full of holes.
  Result<void> setLength(int64_t size);
  Result<int64_t> size();
  // Asks the system to start writing [offset, offset + n) to the drive without waiting, so that
  // a later sync() has little left to do. Only a hint: where the system has no such call it does
  // nothing.
  void startWriteback(int64_t offset, int64_t n);
  // Waits until the file's content and size are on the drive.
  Result<void> sync();
  // For a file about to be renamed to its final name, with syncFolder of that name's folder after
  // the rename: once both have returned, content, size and name are all on the drive, and a power
  // cut before that leaves the name without the file or with all of it. Where the file system's
  // journal commits a name only after data already written (ext4, XFS, which flush the drive's
  // cache before each commit), this writes the content and waits for it without a flush of its
  // own, so one journal commit serves both; elsewhere it is sync().
  Result<void> syncForRename();
  // Sets access and modification times (milliseconds since 1970 UTC).
  Result<void> setTimesMs(int64_t ms);
  Result<void> close();
  bool isOpen() const;

 private:
  File() = default;
  // Each platform's file uses one of the two: the descriptor on POSIX, the HANDLE on Windows.
  int fd_ = -1;
  void* handle_ = nullptr;
};
