/*
 * On Windows each look-up joins the cleaned relative path to the folder and asks presentHere; the
 * Impl holds only those two.
 */
#include "pc/arrive/presence.h"

#include "pc/arrive/names.h"

// Windows: each look-up by its full path.
struct FolderLookups::Impl {
  App& app;
  std::filesystem::path folder;
};

FolderLookups::FolderLookups(App& app, const std::filesystem::path& folder) : impl_(new Impl{app, folder}) {}
FolderLookups::~FolderLookups() = default;

bool FolderLookups::present(std::string_view rel, int64_t size, const std::string* hash) {
  return presentHere(impl_->app, impl_->folder / cleanRel(rel), size, hash);
}
