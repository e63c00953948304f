// The Photos library through PhotoKit.
#import <Foundation/Foundation.h>
#import <Photos/Photos.h>

#include <map>
#include <mutex>

#include "MacSender/photo_library.h"

namespace mac {

namespace {

TimePoint fromDate(NSDate* d) {
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(d.timeIntervalSince1970)));
}

std::string text(NSString* s) { return s ? std::string(s.UTF8String) : std::string(); }

class PhotoKitLibrary : public PhotoLibrary {
 public:
  bool available() const override { return true; }

  bool askAccess() override {
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    __block PHAuthorizationStatus status = PHAuthorizationStatusNotDetermined;
    [PHPhotoLibrary requestAuthorizationForAccessLevel:PHAccessLevelReadWrite
                                               handler:^(PHAuthorizationStatus s) {
                                                 status = s;
                                                 dispatch_semaphore_signal(done);
                                               }];
    dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
    return status == PHAuthorizationStatusAuthorized || status == PHAuthorizationStatusLimited;
  }

  std::vector<PhotoAsset> assets() override {
    std::vector<PhotoAsset> out;
    std::lock_guard lock(mu_);
    resources_.clear();
    @autoreleasepool {
      PHFetchOptions* options = [[PHFetchOptions alloc] init];
      options.includeHiddenAssets = YES;
      options.sortDescriptors = @[ [NSSortDescriptor sortDescriptorWithKey:@"creationDate" ascending:YES] ];
      PHFetchResult<PHAsset*>* all = [PHAsset fetchAssetsWithOptions:options];
      for (PHAsset* asset in all) {
        PhotoAsset a;
        a.id = text(asset.localIdentifier);
        if (asset.creationDate) a.created = fromDate(asset.creationDate);
        if (asset.modificationDate) a.modified = fromDate(asset.modificationDate);
        size_t i = 0;
        for (PHAssetResource* r in [PHAssetResource assetResourcesForAsset:asset]) {
          PhotoResource pr;
          pr.assetId = a.id;
          pr.index = i;
          pr.type = static_cast<int>(r.type);
          pr.originalFilename = text(r.originalFilename);
          id size = [r valueForKey:@"fileSize"];
          pr.size = [size isKindOfClass:[NSNumber class]] ? [(NSNumber*)size longLongValue] : -1;
          resources_[{a.id, i}] = r;
          a.resources.push_back(std::move(pr));
          i++;
        }
        out.push_back(std::move(a));
      }
    }
    return out;
  }

  Result<void> exportResource(const PhotoResource& resource, const std::filesystem::path& to) override {
    PHAssetResource* r = nil;
    {
      std::lock_guard lock(mu_);
      auto it = resources_.find({resource.assetId, resource.index});
      if (it != resources_.end()) r = it->second;
    }
    if (!r) return fail("the photo is no longer in the library");
    PHAssetResourceRequestOptions* options = [[PHAssetResourceRequestOptions alloc] init];
    options.networkAccessAllowed = YES;  // resources kept only in iCloud are downloaded
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    __block NSError* failure = nil;
    NSURL* url = [NSURL fileURLWithPath:[NSString stringWithUTF8String:to.c_str()]];
    [[PHAssetResourceManager defaultManager] writeDataForAssetResource:r
                                                                toFile:url
                                                               options:options
                                                     completionHandler:^(NSError* error) {
                                                       failure = error;
                                                       dispatch_semaphore_signal(done);
                                                     }];
    dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
    if (failure) return fail(text(failure.localizedDescription));
    return {};
  }

  Result<int> deleteAssets(const std::vector<std::string>& ids) override {
    NSMutableArray<NSString*>* list = [NSMutableArray array];
    for (const auto& id : ids) [list addObject:[NSString stringWithUTF8String:id.c_str()]];
    PHFetchResult<PHAsset*>* assets = [PHAsset fetchAssetsWithLocalIdentifiers:list options:nil];
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    __block BOOL ok = NO;
    __block NSError* failure = nil;
    [[PHPhotoLibrary sharedPhotoLibrary]
        performChanges:^{
          [PHAssetChangeRequest deleteAssets:assets];
        }
        completionHandler:^(BOOL success, NSError* error) {
          ok = success;
          failure = error;
          dispatch_semaphore_signal(done);
        }];
    dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
    if (!ok) return fail(failure ? text(failure.localizedDescription) : "cancelled");
    return static_cast<int>(assets.count);
  }

  std::filesystem::path tempDir() override {
    return std::filesystem::path(text([NSFileManager defaultManager].temporaryDirectory.path));
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, size_t>, PHAssetResource*> resources_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<PhotoLibrary> systemPhotoLibrary() { return std::make_unique<PhotoKitLibrary>(); }

}  // namespace mac
