#pragma once

// True when the path names anything (file or folder); logs what it found either way.
bool Install_FileExists(const char* path);
