/*
 * Converts the admin task form between JSON and adminTaskDTO and checks it. decodeTaskDTO binds
 * the scalar fields through json::Fields and takes both dates as raw values, which bindDate then
 * turns into optional strings; encodeTaskDTO writes the same keys back, null for an absent date.
 * normalizeTaskForm runs after decoding: it trims and fills defaults first, then checks, returning
 * the first message or an empty string.
 */
#include <utility>

#include "admin/tasks.h"
#include "appapi/task_types.h"
#include "core/json.h"
#include "core/strings.h"

namespace ht::admin {
namespace {

// Unicode white space too: a Chinese input method types U+3000 for a space.
void trim(std::string& s) { s = std::string(TrimUnicodeSpace(s)); }

// A date given as a string is present; null or absence leaves it absent; any other JSON type
// fails the decode like a wrongly typed field.
Error bindDate(const json::Value& v, std::optional<std::string>* dst) {
  if (v.kind == json::Value::Kind::Null) return {};
  if (v.kind != json::Value::Kind::String) {
    return NewError(std::string("json: cannot unmarshal ") + v.KindName() + " into a date text");
  }
  *dst = v.text;
  return {};
}

}  // namespace

Result<adminTaskDTO> decodeTaskDTO(std::string_view body) {
  adminTaskDTO t;
  json::Value from, to;
  json::Fields f;
  f.Int("id", &t.ID)
      .Str("task_key", &t.TaskKey)
      .Str("title", &t.Title)
      .Str("subtitle", &t.Subtitle)
      .Str("type", &t.Type)
      .Int("reward_coins", &t.RewardCoins)
      .Int("target", &t.Target)
      .Str("action_label", &t.ActionLabel)
      .Str("icon_code", &t.IconCode)
      .Int("sort_no", &t.SortNo)
      .Str("repeat_type", &t.RepeatType)
      .Int("status", &t.Status)
      .Any("effective_from", &from)
      .Any("effective_to", &to);
  // A decode failure returns before either date is bound.
  if (auto err = f.Decode(body, json::Mode::FirstValue)) return err;
  if (auto err = bindDate(from, &t.EffectiveFrom)) return err;
  if (auto err = bindDate(to, &t.EffectiveTo)) return err;
  return t;
}

std::string encodeTaskDTO(const adminTaskDTO& t) {
  json::Writer w;
  // Both date keys are always written, either as a string or as null.
  auto date = [&](const char* k, const std::optional<std::string>& v) {
    w.Key(k);
    if (v)
      w.String(*v);
    else
      w.Null();
  };
  w.BeginObject()
      .Field("id", t.ID)
      .Field("task_key", t.TaskKey)
      .Field("title", t.Title)
      .Field("subtitle", t.Subtitle)
      .Field("type", t.Type)
      .Field("reward_coins", t.RewardCoins)
      .Field("target", t.Target)
      .Field("action_label", t.ActionLabel)
      .Field("icon_code", t.IconCode)
      .Field("sort_no", t.SortNo)
      .Field("repeat_type", t.RepeatType)
      .Field("status", t.Status);
  date("effective_from", t.EffectiveFrom);
  date("effective_to", t.EffectiveTo);
  w.EndObject();
  return w.Take();
}

std::string normalizeTaskForm(adminTaskDTO& f) {
  trim(f.TaskKey);
  trim(f.Title);
  trim(f.Subtitle);
  trim(f.ActionLabel);
  trim(f.IconCode);
  // The older type names are mapped before the allowed-type check below, so they pass it.
  f.Type = appapi::normalizeTaskType(f.Type);
  if (f.RepeatType.empty()) f.RepeatType = "daily";
  if (f.ActionLabel.empty()) f.ActionLabel = "去完成";
  // Defaults come before the checks, so an empty RepeatType or ActionLabel never fails; a Target
  // of 0 or -3 becomes 1, a negative reward 0.
  if (f.Target < 1) f.Target = 1;
  if (f.RewardCoins < 0) f.RewardCoins = 0;

  if (f.TaskKey.empty()) return "任务标识 task_key 必填";
  // size() counts bytes: 22 three-byte UTF-8 characters make 66 and fail.
  if (f.TaskKey.size() > 64) return "任务标识最长 64 字符";
  if (f.Title.empty()) return "任务标题必填";
  if (!appapi::allowedTaskTypes.contains(f.Type)) return "任务类型不合法";
  if (f.RepeatType != "daily" && f.RepeatType != "once") return "重复周期只能是 daily / once";

  for (auto* d : {&f.EffectiveFrom, &f.EffectiveTo}) {
    // A date of only white space becomes absent, the same as no date.
    if (*d && TrimUnicodeSpace(**d).empty()) d->reset();
  }
  // An empty message means the form is valid.
  return "";
}

}  // namespace ht::admin
