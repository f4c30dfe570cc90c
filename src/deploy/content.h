// Whether two files hold the same bytes: the one comparison of contents
// that the updater (does a rerun meet its own module?) and velmora-pack
// (did a module change between the builds?) both make.
#ifndef VELMORA_DEPLOY_CONTENT_H
#define VELMORA_DEPLOY_CONTENT_H

#include "platform/platform.h"

// True when the existing files a and b hold the same bytes; files of
// different sizes are told apart without reading them. When either cannot
// be looked at, opened or read: false, with *unread pointing at that path
// (a or b itself) and *error holding the platform's error; otherwise
// *unread is null.
bool SameContent(const char* a, const char* b, const char** unread,
                 platform::ErrorCode* error);

#endif  // VELMORA_DEPLOY_CONTENT_H
