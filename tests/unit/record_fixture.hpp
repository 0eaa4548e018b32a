#pragma once

// The install record's worked example: a record with an active release build and three
// history entries, as its file is written byte for byte.
inline constexpr const char* kWorkedExampleRecord =
    "[active]\n"
    "tag=\"release.r102\"\n"
    "\n"
    "[debug.d7]\n"
    "created_at=\"2021-05-20T08:15:00+00:00\"\n"
    "\n"
    "[release.r101]\n"
    "created_at=\"2021-05-01T12:00:00+00:00\"\n"
    "\n"
    "[release.r102]\n"
    "created_at=\"2021-06-01T12:00:00.250+02:00\"\n";
