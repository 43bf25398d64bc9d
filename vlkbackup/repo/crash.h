#pragma once
// Kill points for the crash tests: VLK_REPO_CRASH_AT=KIND[:N] makes the
// process SIGKILL itself right after the N-th write of that kind (the first
// when N is left out). Kinds:
//   pack-data   a pack's bytes written to its temporary, before its sync
//   pack-sync   a pack's temporary synced, before its rename
//   rename      any object renamed into place (every backend's last step)
//   index       an index object stored
//   snapshot    a snapshot record stored
//   lock        a lock object stored
// Unset, it costs one relaxed load per point.

namespace vlkbackup::repo {

void crash_point(const char *kind);

} // namespace vlkbackup::repo
