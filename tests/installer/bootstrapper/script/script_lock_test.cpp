#include "installer/bootstrapper/script/script_lock.h"

#include <gtest/gtest.h>

#include <functional>
#include <lua.hpp>
#include <thread>

namespace {

// Whether the calling thread holds the shared script state, asked where callers ask it: a caller that
// holds it lets go of it while it waits for another thread. One working on a state of its own is never
// said to hold it, whatever lock guards it made there (they take nothing) or held before.
TEST(ScriptStateLock, IsHeldOnlyByTheThreadThatHoldsTheSharedState) {
  lua_State* own = luaL_newstate();
  ASSERT_NE(own, nullptr);
  const struct {
    const char* where;
    std::function<bool()> held;
    bool expected;
  } cases[] = {
      {"nothing taken", [] { return CScriptStateLock::IsHeld(); }, false},
      {"taken",
       [] {
         CScriptStateLock hold;
         return CScriptStateLock::IsHeld();
       },
       true},
      {"taken twice, once let go",
       [] {
         CScriptStateLock hold;
         { CScriptStateLock again; }
         return CScriptStateLock::IsHeld();
       },
       true},
      {"let go for a wait",
       [] {
         CScriptStateLock hold;
         CScriptStateUnlock unlocked;
         return CScriptStateLock::IsHeld();
       },
       false},
      {"taken back after the wait",
       [] {
         CScriptStateLock hold;
         { CScriptStateUnlock unlocked; }
         return CScriptStateLock::IsHeld();
       },
       true},
      {"another thread, while this one holds it",
       [] {
         CScriptStateLock hold;
         bool there = true;
         std::thread([&] { there = CScriptStateLock::IsHeld(); }).join();
         return there;
       },
       false},
      {"a thread on a state of its own",
       [own] {
         CDetachedScriptState detached(own);
         return CScriptStateLock::IsHeld();
       },
       false},
      {"a thread on a state of its own, with a guard taken",
       [own] {
         CDetachedScriptState detached(own);
         CScriptStateLock hold;
         return CScriptStateLock::IsHeld();
       },
       false},
      {"the holder, on a state of its own for a while",
       [own] {
         CScriptStateLock hold;
         CDetachedScriptState detached(own);
         return CScriptStateLock::IsHeld();
       },
       false},
      {"a thread on a state of its own, beside the holder",
       [own] {
         CScriptStateLock hold;
         bool there = true;
         std::thread([&] {
           CDetachedScriptState detached(own);
           there = CScriptStateLock::IsHeld();
         }).join();
         return there;
       },
       false},
      {"back on the shared state after its own",
       [own] {
         { CDetachedScriptState detached(own); }
         CScriptStateLock hold;
         return CScriptStateLock::IsHeld();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(c.held(), c.expected);
    EXPECT_FALSE(CScriptStateLock::IsHeld()) << "every guard let the state go";
  }
  lua_close(own);
}

}  // namespace
