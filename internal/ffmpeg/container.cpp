#include "internal/ffmpeg/container.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
}

#include "base/gofmt.h"

namespace corvanta::ffmpeg {

namespace {

std::string rational(AVRational r) { return r.num > 0 && r.den > 0 ? sprintf("%d/%d", r.num, r.den) : std::string(); }

double seconds(int64_t ts, AVRational tb) {
  return ts == AV_NOPTS_VALUE || ts <= 0 ? 0 : static_cast<double>(ts) * tb.num / tb.den;
}

}  // namespace

Result<MediaInfo> readContainer(const std::string& path) {
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* fc = nullptr;
  if (int e = avformat_open_input(&fc, path.c_str(), nullptr, nullptr); e < 0) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(e, buf, sizeof buf);
    return fail(sprintf("读取容器失败: %s", buf));
  }
  struct closer {
    AVFormatContext** fc;
    ~closer() { avformat_close_input(fc); }
  } close{&fc};
  if (avformat_find_stream_info(fc, nullptr) < 0) return fail("读取容器失败: 无法识别流信息");
  MediaInfo info;
  info.Path = path;
  info.FormatName = fc->iformat ? fc->iformat->name : "";
  // ffprobe prints the duration with six decimals; the same rounding keeps the two alike.
  if (fc->duration != AV_NOPTS_VALUE && fc->duration > 0)
    info.Duration = std::stod(sprintf("%.6f", static_cast<double>(fc->duration) / AV_TIME_BASE));
  for (unsigned i = 0; i < fc->nb_streams; ++i) {
    const AVStream* st = fc->streams[i];
    const AVCodecParameters* cp = st->codecpar;
    const double streamSecs = std::stod(sprintf("%.6f", seconds(st->duration, st->time_base)));
    if (cp->codec_type == AVMEDIA_TYPE_AUDIO && !info.HasAudio) {
      info.HasAudio = true;
      info.AudioCodec = avcodec_get_name(cp->codec_id);
      info.AudioSampleRate = cp->sample_rate;
      info.AudioChannels = cp->ch_layout.nb_channels;
      if (cp->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        char buf[128] = {};
        if (av_channel_layout_describe(&cp->ch_layout, buf, sizeof buf) > 0) info.AudioChannelLayout = buf;
      }
      if (info.AudioChannelLayout.empty() && info.AudioChannels > 0)
        info.AudioChannelLayout = defaultLayout(info.AudioChannels);
      if (info.Duration == 0) info.Duration = streamSecs;
    } else if (cp->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
               !info.HasVideo) {
      info.HasVideo = true;
      info.VideoCodec = avcodec_get_name(cp->codec_id);
      info.Width = cp->width;
      info.Height = cp->height;
      if (const char* pf = av_get_pix_fmt_name(static_cast<AVPixelFormat>(cp->format))) info.PixelFormat = pf;
      info.FrameRateRational =
          normalizeRational(firstNonEmpty({rational(st->r_frame_rate), rational(st->avg_frame_rate)}));
      info.FrameRate = rationalValue(info.FrameRateRational);
      if (info.Duration == 0) info.Duration = streamSecs;
    }
  }
  return info;
}

}  // namespace corvanta::ffmpeg
