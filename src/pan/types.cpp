/*
 * Turns drive records into JSON. File entries go through one field visitor, so the tree form built
 * by ToJSON and the form streamed by WriteFileEntry carry the same keys in the same order; only
 * the callback that stores each pair differs. Profiles are built directly, leaving out an empty
 * user id and false VIP flags.
 */
#include "pan/types.h"

#include <string_view>

#include "base/json_writer.h"

namespace nimbrel::pan {
namespace {

// Calls field(key, value) for each member of the entry's JSON form, in order.
template <typename Field>
void forEachField(const FileEntry& entry, Field&& field) {
  // A zero id drops the key entirely, so an entry without a cloud id yields five members instead
  // of six.
  if (entry.FsID != 0) field("fs_id", entry.FsID);
  field("path", std::string_view(entry.Path));
  field("name", std::string_view(entry.Name));
  field("is_dir", entry.IsDir);
  field("size", entry.Size);
  field("modified", entry.Modified);
}

}  // namespace

OrderedJson ToJSON(const FileEntry& entry) {
  OrderedJson out = OrderedJson::object();
  forEachField(entry, [&out](std::string_view key, const auto& value) { out[key] = value; });
  return out;
}

void WriteFileEntry(JsonWriter& out, const FileEntry& entry) {
  out.BeginObject();
  forEachField(entry, [&out](std::string_view key, const auto& value) { out.Key(key).Value(value); });
  out.EndObject();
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
