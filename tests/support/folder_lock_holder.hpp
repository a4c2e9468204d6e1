#pragma once
// Another program in the middle of a save: a child process that holds a folder's lock until
// the test lets it go. The child lets go by itself after `limit`, so that a writer that waits
// without bound fails its test instead of hanging it.
#include <chrono>
#include <filesystem>

namespace kestrum::test {

class FolderLockHolder {
public:
    FolderLockHolder(const std::filesystem::path& folder, std::chrono::milliseconds limit);
    FolderLockHolder(const FolderLockHolder&) = delete;
    FolderLockHolder& operator=(const FolderLockHolder&) = delete;
    ~FolderLockHolder() { let_go(); }

    // The child holds the lock (false when it could not take it).
    bool holding() const { return holding_; }
    // Ends the child, which releases the lock, and waits for it.
    void let_go();

private:
    int child_ = -1;
    int hold_ = -1;  // the write end of the pipe the child waits on
    bool holding_ = false;
};

}  // namespace kestrum::test
