#pragma once

#include "mini_yaml.h"

#include <string>

namespace fake_mediamtx {

// The control API as the real server runs it when the configuration says `api: true`:
// it listens on `apiAddress` and answers GET /v3/paths/get/<name> for clients whose Basic
// credentials match a configured user (plain or "sha256:" forms) with the `api` permission.
//
// Environment:
//   FAKE_MEDIAMTX_READERS=N            readers reported for every path (default 0)
//   FAKE_MEDIAMTX_ONLINE=1             report a publisher on every path
//   FAKE_MEDIAMTX_OFFLINE_AFTER_S=S    that publisher leaves S seconds after the start, for
//                                      good: the paths then report none
//   FAKE_MEDIAMTX_AUTH_FAIL_DELAY_MS=N wait this long before refusing wrong credentials, as the
//                                      real server does against guessing (default 0)
//   FAKE_MEDIAMTX_API_TRICKLE_S=N      send the first N bytes of every answer one a second,
//                                      then the rest: a client waits about N seconds, and no
//                                      single read of it waits more than one (default 0)
// and, for the stream the publisher sends while online:
//   FAKE_MEDIAMTX_BITRATE=N            bits per second it sends, counted in whole frames at 30
//                                      frames a second (default 0)
//   FAKE_MEDIAMTX_BITRATE_SWING_S=S    the rate swings: N for S seconds, then N / 2 for S
//                                      seconds, and so on (default 0: it stays N)
//   FAKE_MEDIAMTX_VIDEO=CODEC[:WxH]    its video track, e.g. "H264:1920x1080"; without a size
//                                      the track has no codec details (default none)
//   FAKE_MEDIAMTX_AUDIO=CODEC          its audio track, e.g. "Opus" (default none)
//   FAKE_MEDIAMTX_ONLINE_FOR=S         it came online S seconds before the server started
//                                      (default 0: as the server starts)
//   FAKE_MEDIAMTX_FRAMES_IN_ERROR=N    frames the server could not decode (default 0)
//   FAKE_MEDIAMTX_API_SHAPE=v1.16      answer as that older release: byte count only as
//                                      `bytesReceived`, tracks only as a list of codec names
//
// Prints "INF [API] started with listener on <address> (TCP/HTTP)" once it listens. When the
// address cannot be used it prints the server's "ERR" line and returns false; nothing is
// started when the API is off.
bool start_control_api(const Node &config);

// The answer the real server's HTTP layer would send for `status` and a JSON `body`: with a
// length while the body fits its 2048-byte buffer, chunked above that.
std::string http_answer(int status, const std::string &reason, const std::string &body,
                        const std::string &extra_headers = "");

} // namespace fake_mediamtx
