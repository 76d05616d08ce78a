/* An ALSA playback device for the tests: it plays in real time at its rate
 * (a timer stands for the sound card's clock) and writes each sample to a
 * file as it is played, so that a drop leaves out what the device held.
 * It can fail on purpose once a given count of frames has played: go away
 * (the device's state becomes disconnected) or stall (its clock stops, its
 * descriptor stays ready and it takes nothing); or
 * refuse to open as a device in use (busy 1), or take its time to open
 * (open_delay, in ms).
 *
 *   pcm_type.sonvex_paced { lib "/path/to/libsonvex_paced_sink.so" }
 *   pcm.x { type sonvex_paced file "/tmp/out.raw" fail_after 0 stall_after 0 }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  snd_pcm_ioplug_t io;
  int out;      /* the capture file */
  int timer;    /* the poll descriptor: fires once a period while running */
  uint8_t* ring;
  uint64_t written; /* frames taken since the prepare */
  uint64_t played;  /* frames played (and in the file) since the prepare */
  uint64_t playedAtStart;
  int64_t startNs;
  int running;
  long long failAfter;  /* frames played over the device's life; 0: never */
  long long stallAfter;
  uint64_t lifePlayed;
  int failed;
  int stalled;
} Sink;

static int64_t NowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void ArmTimer(Sink* s, int on) {
  struct itimerspec period;
  memset(&period, 0, sizeof period);
  if (on) {
    const long long ns = (long long)s->io.period_size * 1000000000LL / s->io.rate;
    period.it_interval.tv_sec = ns / 1000000000;
    period.it_interval.tv_nsec = ns % 1000000000;
    period.it_value = period.it_interval;
  }
  timerfd_settime(s->timer, 0, &period, NULL);
}

/* Plays frames [played, upTo) into the file. */
static void PlayTo(Sink* s, uint64_t upTo) {
  const snd_pcm_uframes_t size = s->io.buffer_size;
  while (s->played < upTo) {
    const snd_pcm_uframes_t at = s->played % size;
    snd_pcm_uframes_t n = size - at;
    if (n > upTo - s->played) n = upTo - s->played;
    if (write(s->out, s->ring + 2 * at, 2 * n) < 0) { /* a test reads what arrived */ }
    s->played += n;
    s->lifePlayed += n;
  }
}

/* Moves the clock on; negative when the device has run dry. */
static int Advance(Sink* s) {
  if (s->failed) return 0;
  if (!s->running || s->stalled) return 0;
  uint64_t target = s->playedAtStart + (uint64_t)((NowNs() - s->startNs) * (int64_t)s->io.rate / 1000000000);
  if (s->failAfter > 0 && s->lifePlayed + (target - s->played) >= (uint64_t)s->failAfter) {
    const uint64_t end = s->played + ((uint64_t)s->failAfter - s->lifePlayed);
    PlayTo(s, end < s->written ? end : s->written);
    s->failed = 1;
    s->running = 0;
    ArmTimer(s, 1); /* keeps waking a poller, which must then see the failure */
    snd_pcm_ioplug_set_state(&s->io, SND_PCM_STATE_DISCONNECTED);
    return 0;
  }
  if (s->stallAfter > 0 && s->lifePlayed + (target - s->played) >= (uint64_t)s->stallAfter) {
    const uint64_t end = s->played + ((uint64_t)s->stallAfter - s->lifePlayed);
    PlayTo(s, end < s->written ? end : s->written);
    s->stalled = 1; /* the timer runs on; the position never moves again */
    return 0;
  }
  if (target > s->written) {
    PlayTo(s, s->written);
    return -EPIPE;
  }
  PlayTo(s, target);
  return 0;
}

static snd_pcm_sframes_t SinkPointer(snd_pcm_ioplug_t* io) {
  Sink* s = io->private_data;
  if (Advance(s) < 0) return -EPIPE;
  return (snd_pcm_sframes_t)(s->played % io->buffer_size);
}

static snd_pcm_sframes_t SinkTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  Sink* s = io->private_data;
  if (s->failed) return -ENODEV;
  const uint8_t* from = (const uint8_t*)areas->addr + (areas->first + areas->step * offset) / 8;
  for (snd_pcm_uframes_t i = 0; i < size; ++i) {
    const snd_pcm_uframes_t at = (s->written + i) % io->buffer_size;
    memcpy(s->ring + 2 * at, from + 2 * i, 2);
  }
  s->written += size;
  return (snd_pcm_sframes_t)size;
}

static int SinkStart(snd_pcm_ioplug_t* io) {
  Sink* s = io->private_data;
  if (s->failed) return -ENODEV;
  s->running = 1;
  s->startNs = NowNs();
  s->playedAtStart = s->played;
  ArmTimer(s, 1);
  return 0;
}

static int SinkStop(snd_pcm_ioplug_t* io) {
  Sink* s = io->private_data;
  Advance(s); /* what has played by now is in the file; the rest is dropped */
  s->running = 0;
  if (!s->failed) ArmTimer(s, 0);
  return 0;
}

static int SinkPrepare(snd_pcm_ioplug_t* io) {
  Sink* s = io->private_data;
  if (s->failed) return -ENODEV;
  s->running = 0;
  s->written = s->played = s->playedAtStart = 0;
  return 0;
}

static int SinkHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
  (void)params;
  Sink* s = io->private_data;
  free(s->ring);
  s->ring = calloc(io->buffer_size, 2);
  return s->ring != NULL ? 0 : -ENOMEM;
}

static int SinkDelay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay) {
  Sink* s = io->private_data;
  if (s->failed) return -ENODEV;
  const int err = Advance(s);
  *delay = (snd_pcm_sframes_t)(s->written - s->played);
  return err;
}

static int SinkPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  (void)pfd;
  (void)nfds;
  Sink* s = io->private_data;
  uint64_t ticks;
  /* Stalled, the descriptor stays ready: the worst a poller can meet. */
  if (!s->stalled && read(s->timer, &ticks, sizeof ticks) < 0) { /* not due yet */ }
  if (s->failed) {
    *revents = POLLERR;
    return 0;
  }
  const int err = Advance(s);
  const uint64_t held = s->written - s->played;
  *revents = err < 0 || held + io->period_size <= io->buffer_size ? POLLOUT : 0;
  return 0;
}

static int SinkClose(snd_pcm_ioplug_t* io) {
  Sink* s = io->private_data;
  close(s->out);
  close(s->timer);
  free(s->ring);
  free(s);
  return 0;
}

static const snd_pcm_ioplug_callback_t kCallbacks = {
    .start = SinkStart,
    .stop = SinkStop,
    .pointer = SinkPointer,
    .transfer = SinkTransfer,
    .close = SinkClose,
    .hw_params = SinkHwParams,
    .prepare = SinkPrepare,
    .poll_revents = SinkPollRevents,
    .delay = SinkDelay,
};

SND_PCM_PLUGIN_DEFINE_FUNC(sonvex_paced) {
  (void)root;
  const char* file = NULL;
  long long failAfter = 0, stallAfter = 0;
  long busy = 0, openDelay = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "file") == 0 && snd_config_get_string(n, &file) >= 0) continue;
    long value = 0;
    if (strcmp(id, "fail_after") == 0 && snd_config_get_integer(n, &value) >= 0) {
      failAfter = value;
      continue;
    }
    if (strcmp(id, "stall_after") == 0 && snd_config_get_integer(n, &value) >= 0) {
      stallAfter = value;
      continue;
    }
    if (strcmp(id, "busy") == 0 && snd_config_get_integer(n, &busy) >= 0) continue;
    if (strcmp(id, "open_delay") == 0 && snd_config_get_integer(n, &openDelay) >= 0) continue;
    return -EINVAL;
  }
  if (openDelay > 0) usleep((useconds_t)openDelay * 1000);
  if (busy) return -EBUSY;
  if (file == NULL || stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;

  Sink* s = calloc(1, sizeof *s);
  if (s == NULL) return -ENOMEM;
  s->failAfter = failAfter;
  s->stallAfter = stallAfter;
  s->out = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  s->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (s->out < 0 || s->timer < 0) {
    const int err = -errno;
    if (s->out >= 0) close(s->out);
    if (s->timer >= 0) close(s->timer);
    free(s);
    return err;
  }
  s->io.version = SND_PCM_IOPLUG_VERSION;
  s->io.name = "sonvex paced test sink";
  s->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
  s->io.poll_fd = s->timer;
  s->io.poll_events = POLLIN;
  s->io.mmap_rw = 0;
  s->io.callback = &kCallbacks;
  s->io.private_data = s;
  int err = snd_pcm_ioplug_create(&s->io, name, stream, mode);
  if (err < 0) {
    close(s->out);
    close(s->timer);
    free(s);
    return err;
  }
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
  if ((err = snd_pcm_ioplug_set_param_list(&s->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&s->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&s->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&s->io, SND_PCM_IOPLUG_HW_RATE, 22050, 22050)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&s->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 65536)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&s->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&s->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 262144)) < 0) {
    snd_pcm_ioplug_delete(&s->io);
    return err;
  }
  *pcmp = s->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(sonvex_paced);
