#pragma once
// The temporary files that writers killed between writing and renaming leave behind under the
// unique names temporary_path_for gives them.
#include <filesystem>

namespace kestrum::platform {

// Removes from `folder` (not its subfolders) the files named as temporary_path_for names them
// whose process has ended; a live writer's, and any other name, stay. Nothing happens when the
// folder cannot be listed.
void remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace kestrum::platform
