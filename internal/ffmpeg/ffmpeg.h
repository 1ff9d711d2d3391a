// The media toolchain: running ffmpeg and ffprobe, probing, encoder choice, path checks
// and the command lines that cut, render, mix and join media.
#pragma once

#include "internal/ffmpeg/concat.h"
#include "internal/ffmpeg/encoder.h"
#include "internal/ffmpeg/extract.h"
#include "internal/ffmpeg/paths.h"
#include "internal/ffmpeg/probe.h"
#include "internal/ffmpeg/render.h"
#include "internal/ffmpeg/runner.h"
