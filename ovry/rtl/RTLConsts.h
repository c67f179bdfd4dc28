/*
 * Defines compile-time message entries, each pairing a lookup identifier with a built-in text.
 * Code passes an entry to LoadResString, or to LoadResFormat when the text has specifiers, and the
 * wording is resolved at that moment. The identifier is the key in the translation table, so after
 * changing one, translations stored under the old key no longer apply and the built-in text is
 * used.
 */
#pragma once

#include "ovry/rtl/ResourceString.h"

namespace ovry {

// Messages of the platform class layer (lists, streams, threads). Translatable like every other
// message table: see SetResourceStrings.
inline constexpr TResourceString SAssignError{"SAssignError", "Cannot assign a %s to a %s"};
// The specifiers fix what callers must pass, here one integer. A translation has to fit the same
// arguments, or LoadResFormat uses this text instead.
inline constexpr TResourceString SListIndexError{"SListIndexError", "List index out of bounds (%d)"};
inline constexpr TResourceString SListCapacityError{"SListCapacityError", "List capacity out of bounds (%d)"};
inline constexpr TResourceString SListCountError{"SListCountError", "List count out of bounds (%d)"};
inline constexpr TResourceString SDuplicateItem{"SDuplicateItem", "List does not allow duplicates"};
inline constexpr TResourceString SDuplicateString{"SDuplicateString", "String list does not allow duplicates"};
inline constexpr TResourceString SSortedListError{"SSortedListError", "Operation not allowed on sorted list"};
inline constexpr TResourceString SItemClassNotCreatable{"SItemClassNotCreatable",
                                                        "Cannot create a collection item of class %s"};

inline constexpr TResourceString SReadError{"SReadError", "Stream read error"};
inline constexpr TResourceString SWriteError{"SWriteError", "Stream write error"};
// Takes the rejected number; a negative size given to a memory stream is reported with it too.
inline constexpr TResourceString SSeekError{"SSeekError", "Invalid stream position (%d)"};
// Covers a failed allocation and also a write whose end would pass the int64_t range.
inline constexpr TResourceString SMemoryStreamError{"SMemoryStreamError",
                                                    "Out of memory while expanding memory stream"};
// The file messages take the file name, then the system's reason. A translation can swap them with
// indexes, as in "%1:s: %0:s".
inline constexpr TResourceString SFCreateErrorEx{"SFCreateErrorEx", "Cannot create file \"%s\". %s"};
inline constexpr TResourceString SFOpenErrorEx{"SFOpenErrorEx", "Cannot open file \"%s\". %s"};
inline constexpr TResourceString SFileReadError{"SFileReadError", "Cannot read file \"%s\". %s"};
inline constexpr TResourceString SFileWriteError{"SFileWriteError", "Cannot write file \"%s\". %s"};
// Also used when the file's status cannot be read while finding its size.
inline constexpr TResourceString SFileSeekError{"SFileSeekError", "Cannot seek in file \"%s\". %s"};
inline constexpr TResourceString SFileSizeError{"SFileSizeError", "Cannot change the size of file \"%s\". %s"};

inline constexpr TResourceString SThreadCreateError{"SThreadCreateError", "Thread creation error: %s"};
inline constexpr TResourceString SThreadSuspendOther{"SThreadSuspendOther",
                                                     "A thread can only suspend itself"};
inline constexpr TResourceString SThreadWaitSelf{"SThreadWaitSelf", "A thread cannot wait for itself"};
inline constexpr TResourceString SThreadWaitFreeOnTerminate{"SThreadWaitFreeOnTerminate",
                                                            "Cannot call WaitFor on a FreeOnTerminate thread"};
inline constexpr TResourceString SCheckSynchronizeError{
    "SCheckSynchronizeError", "CheckSynchronize called from a thread which is NOT the main thread"};

}  // namespace ovry
