/*
 * Maps a player error code to a fixed English sentence by searching a constant table from top to
 * bottom. The table is visible only inside this source file, and the lookup keeps no state, takes
 * no lock and returns pointers to string literals that live as long as the program. The match must
 * be exact, with no ranges and no nearest code. Callers get either a ready text or an empty one,
 * and must neither free nor change it.
 */
#include "zvvideoengine/ZVVideoEngine.h"

namespace ondrix {
namespace zvvideoengine {

namespace {

// One row of the table. The text is a bare pointer, so it must refer to storage that is never
// released, as string literals do.
struct CodeText {
    int code;
    const char* text;
};

// The player's own error codes.
const CodeText kPlayerErrors[] = {
    {-499999, "the player could not set up its decoders"},
    {-499998, "the player could not create decoders for the streams"},
    {-499997, "the decoders did not start"},
    {-499996, "the decoders did not open"},
    {-499995, "the audio graph could not be created"},
    {-499994, "the audio and video outputs could not be created"},
    {-499993, "the audio graph did not open"},
    {-499992, "the audio and video outputs did not open"},
    {-499991, "the audio graph did not start"},
    {-499990, "the audio and video outputs did not start"},
    {-499989, "the video output could not be opened"},
    {-499988, "no source was given"},
    {-499987, "the source's name is too short (the player takes 6 characters or more)"},
    {-499984, "the input ended unexpectedly"},
    {-499983, "no stream of the input could be opened"},
    {-499982, "buffering took too long"},
    {-499981, "a decoder could not be opened for a stream's codec"},
    {-499980, "the input stage could not be set up"},
    {-499979, "an audio filter could not be set up"},
    {-499978, "the audio could not be decoded"},
    {-499977, "the video could not be decoded"},
    {-499976, "reading the input failed after a seek"},
    {-499975, "the input could not be opened"},
    {-499973, "the network connection failed"},
    {-499972, "the server answered with something other than the media (hijacked answer)"},
    {-499971, "the input holds no stream the player can use"},
    {-499970, "the server answered with something other than the media (hijacked answer)"},
    {-499969, "the mask stage could not be set up"},
    {-499968, "the mask stage did not open"},
    {-499967, "the mask stage did not start"},
    {-499966, "the subtitle stage could not be set up"},
    {-499965, "the subtitle stage did not open"},
    {-499964, "the subtitle stage did not start"},
    {-499963, "decoding failed and no other decoder could take over"},
    {-499962, "the mask file could not be opened"},
    {-499961, "the mask file could not be read"},
    {-499960, "the input holds invalid data"},
    {-499959, "a decoded picture could not be converted for the video window (its pixel format is not supported)"},
    {-499899, "the server answered HTTP 400 Bad Request"},
    {-499898, "the server answered HTTP 401 Unauthorized"},
    {-499897, "the server answered HTTP 403 Forbidden"},
    {-499896, "the server answered HTTP 404 Not Found"},
    {-499895, "the server did not answer in time"},
    {-499894, "the server answered with an HTTP client error (4xx)"},
    {-499893, "the server answered with an HTTP server error (5xx)"},
    {-499892, "the server's HTTP answer could not be used"},
    {-499891, "the network connection failed"},
    {-499890, "the server answered with a redirection that was not followed (3xx)"},
    {-499799, "the server's host name could not be resolved"},
    {-499798, "resolving the server's host name took too long"},
    {-499797, "the network connection failed"},
    {-499796, "the network connection failed"},
    {-499795, "the network connection failed"},
    {-499794, "the network connection failed"},
    {-499793, "the network connection failed"},
    {-499792, "the network connection failed"},
    {-499699, "the input layer failed (DOF)"},
    {-499698, "the input layer failed (DDF)"},
    {-499554, "the audio stream ended unexpectedly"},
    {-499553, "the video stream ended unexpectedly"},
    {-499498, "the AI barrage stage could not be set up"},
    {-499497, "the AI barrage stage did not open"},
    {-499496, "the AI barrage stage did not start"},
};

} // namespace

// Several codes share a text: -499973, -499891 and -499797 all give "the network connection
// failed". The text therefore cannot identify the error, and a caller that must tell such cases
// apart has to keep the code as well.
const char* playerErrorToString(int code) {
    // The scan stops at the first match, so the order of the rows does not matter as long as each
    // code appears once; a second row with the same code would never be reached.
    for (const CodeText& row : kPlayerErrors) {
        if (row.code == code) return row.text;
    }
    // Reached for a code with no row, such as 0 or -499986, which falls in a gap of the table. The
    // result is never null, so it can be printed or measured without a check.
    return "";
}

} // namespace zvvideoengine
} // namespace ondrix
