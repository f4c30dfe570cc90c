// Whether two files hold the same bytes: the one comparison of contents
// that the updater (does a rerun meet its own module?) and velmora-pack
// (did a module change between the builds?) both make.
#ifndef VELMORA_DEPLOY_CONTENT_H
#define VELMORA_DEPLOY_CONTENT_H

// True when the existing files a and b hold the same bytes. False, with
// *readable false, when either cannot be opened or read; files of
// different sizes are told apart without reading them.
bool SameContent(const char* a, const char* b, bool* readable);

#endif  // VELMORA_DEPLOY_CONTENT_H
