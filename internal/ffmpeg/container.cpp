#include "internal/ffmpeg/container.h"

#include <memory>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/pixdesc.h>
}

#include "base/gofmt.h"

namespace corvanta::ffmpeg {

namespace {

std::string rational(AVRational r) { return r.num > 0 && r.den > 0 ? sprintf("%d/%d", r.num, r.den) : std::string(); }

double seconds(int64_t ts, AVRational tb) {
  return ts == AV_NOPTS_VALUE || ts <= 0 ? 0 : static_cast<double>(ts) * tb.num / tb.den;
}

struct closeInput {
  void operator()(AVFormatContext* fc) const { avformat_close_input(&fc); }
};
using Container = std::unique_ptr<AVFormatContext, closeInput>;

// Opens `path` with libavformat's own log silenced (a failure is reported here instead).
Result<Container> openContainer(const std::string& path) {
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* fc = nullptr;
  if (int e = avformat_open_input(&fc, path.c_str(), nullptr, nullptr); e < 0) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(e, buf, sizeof buf);
    return fail(sprintf("读取容器失败: %s", buf));
  }
  return Container(fc);
}

}  // namespace

Result<MediaInfo> readContainer(const std::string& path) {
  auto opened = openContainer(path);
  if (!opened) return fail(opened.error());
  AVFormatContext* fc = opened->get();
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

Result<int64_t> decodedAudioSamples(const std::string& path) {
  auto opened = openContainer(path);
  if (!opened) return fail(opened.error());
  AVFormatContext* fc = opened->get();
  int audio = -1;
  for (unsigned i = 0; i < fc->nb_streams; ++i) {
    if (audio < 0 && fc->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      audio = static_cast<int>(i);
    else
      fc->streams[i]->discard = AVDISCARD_ALL;  // their packets are skipped, not read
  }
  if (audio < 0) return fail("读取容器失败: 没有音频流");
  const AVStream* st = fc->streams[audio];
  if (st->codecpar->sample_rate <= 0) return fail("读取容器失败: 采样率未知");
  // The frame length of the codec; the container does not record it, and AAC as the
  // toolchain's encoders write it has 1024 samples a frame.
  const int frame = st->codecpar->frame_size > 0                ? st->codecpar->frame_size
                    : st->codecpar->codec_id == AV_CODEC_ID_AAC ? 1024
                                                                : 0;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return fail("读取容器失败: 内存不足");
  struct freer {
    AVPacket** p;
    ~freer() { av_packet_free(p); }
  } freePacket{&pkt};
  int64_t samples = 0;
  int e = 0;
  while ((e = av_read_frame(fc, pkt)) >= 0) {
    if (pkt->stream_index == audio) {
      // A decoder turns every packet into a whole frame, even where the container's timing
      // ends the stream earlier; plain samples come in packets of any length.
      const int64_t length = frame > 0 ? frame : av_get_audio_frame_duration2(st->codecpar, pkt->size);
      if (length <= 0) {
        av_packet_unref(pkt);
        return fail("读取容器失败: 音频包没有时长");
      }
      samples += length;
      size_t size = 0;
      // Priming to drop at the front and padding at the back, as the decoder drops them.
      if (const uint8_t* skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size); skip && size >= 8)
        samples -= static_cast<int64_t>(AV_RL32(skip)) + AV_RL32(skip + 4);
    }
    av_packet_unref(pkt);
  }
  if (e != AVERROR_EOF) return fail("读取容器失败: " + path);
  return samples;
}

}  // namespace corvanta::ffmpeg
