#include "pan/types.h"

namespace nimbrel::pan {

OrderedJson ToJSON(const FileEntry& entry) {
  OrderedJson out = OrderedJson::object();
  if (entry.FsID != 0) out["fs_id"] = entry.FsID;
  out["path"] = entry.Path;
  out["name"] = entry.Name;
  out["is_dir"] = entry.IsDir;
  out["size"] = entry.Size;
  out["modified"] = entry.Modified;
  return out;
}

OrderedJson ToJSON(const UserProfile& profile) {
  OrderedJson out = OrderedJson::object();
  if (!profile.UserID.empty()) out["user_id"] = profile.UserID;
  out["user_name"] = profile.UserName;
  out["avatar"] = profile.Avatar;
  if (profile.VIP) out["vip"] = true;
  if (profile.SVIP) out["svip"] = true;
  out["total"] = profile.Total;
  out["used"] = profile.Used;
  return out;
}

}  // namespace nimbrel::pan
