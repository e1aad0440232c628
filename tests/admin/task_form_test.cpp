// The task form's normalisation: white space typed by a Chinese input method counts as white space.
#include <gtest/gtest.h>

#include "admin/tasks.h"

namespace ht::admin {
namespace {

adminTaskDTO form(const std::string& title) {
  adminTaskDTO f;
  f.TaskKey = "k";
  f.Title = title;
  f.Type = "custom";
  return f;
}

TEST(NormalizeTaskForm, TitlesOfUnicodeWhiteSpaceAreRefused) {
  for (std::string title : {"\u3000", "\u3000\u3000", "\u00a0", " \u3000\t", "\u2002\u200a", "\u2028\u2029",
                            "\u202f\u205f", "\u1680", "\u0085"}) {
    adminTaskDTO f = form(title);
    EXPECT_EQ(normalizeTaskForm(f), "任务标题必填") << testing::PrintToString(title);
  }
}

TEST(NormalizeTaskForm, TrimsUnicodeWhiteSpaceAroundTheTextFields) {
  adminTaskDTO f = form("\u3000每日散步\u3000");
  f.TaskKey = "\u3000daily_walk\u00a0";
  f.Subtitle = "\u3000";
  f.ActionLabel = "\u3000";
  f.IconCode = "star\u3000";
  f.EffectiveFrom = "\u3000";
  f.EffectiveTo = "\u30002030-01-01T00:00";
  ASSERT_EQ(normalizeTaskForm(f), "");
  EXPECT_EQ(f.TaskKey, "daily_walk");
  EXPECT_EQ(f.Title, "每日散步");
  EXPECT_EQ(f.Subtitle, "");
  EXPECT_EQ(f.ActionLabel, "去完成");
  EXPECT_EQ(f.IconCode, "star");
  EXPECT_FALSE(f.EffectiveFrom);
  // A date that is not blank is kept as sent.
  EXPECT_EQ(f.EffectiveTo, "\u30002030-01-01T00:00");
  // Space inside a title is the operator's.
  adminTaskDTO inner = form("每日\u3000散步");
  ASSERT_EQ(normalizeTaskForm(inner), "");
  EXPECT_EQ(inner.Title, "每日\u3000散步");
}

}  // namespace
}  // namespace ht::admin
