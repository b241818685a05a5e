#pragma once

// Named, ranked exclusive locks and their condition variables.

#include <cstdint>

// Named, ranked exclusive locks, recursive for their owner, and condition variables bound to them.
// Ranks are recorded and shown in dumps; callers take locks in rising rank, but acquisition does not
// check it. Misuse (destroying a held lock or a waited-on condition variable, waiting with the wrong
// lock, releasing a lock the thread does not hold) ends the process through Panic.

struct MXUserExclLock;
struct MXUserCondVar;

constexpr uint32_t MXUSER_WAIT_INFINITE = 0xFFFFFFFF;

// A null name gives "X-" and the creator's code address in hexadecimal.
MXUserExclLock* MXUser_CreateExclLock(const char* name, uint32_t rank);
void MXUser_DestroyExclLock(MXUserExclLock* lock);
void MXUser_AcquireExclLock(MXUserExclLock* lock);
void MXUser_ReleaseExclLock(MXUserExclLock* lock);
// Writes the lock's fields through Warning, one line each.
void MXUserDumpExclLock(MXUserExclLock* lock);

MXUserCondVar* MXUser_CreateCondVarExclLock(MXUserExclLock* lock);
// Called with the lock held at any depth: releases it fully while waiting and returns with it held at
// the same depth. Wake-ups may be spurious, and a timed wait that runs out returns normally, so callers
// re-test their condition.
void MXUser_WaitCondVarExclLock(MXUserExclLock* lock, MXUserCondVar* condVar);
void MXUser_TimedWaitCondVarExclLock(MXUserExclLock* lock, MXUserCondVar* condVar, uint32_t msecWait);
void MXUser_BroadcastCondVar(MXUserCondVar* condVar);
void MXUser_DestroyCondVar(MXUserCondVar* condVar);
