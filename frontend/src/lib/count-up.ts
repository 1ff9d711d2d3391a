/**
 * A figure that counts to its new value instead of jumping: each change runs from the value
 * shown at that moment to the new one over `duration` ms, easing out, in whole numbers.
 * Without animation frames (or with no time to run) the value is shown at once.
 */
import { onScopeDispose, ref, watch, type Ref } from 'vue'

/** The value shown `elapsed` ms into a run from `from` to `to`. */
export function countAt(from: number, to: number, elapsed: number, duration: number): number {
  if (duration <= 0 || elapsed >= duration) return to
  const t = Math.max(0, elapsed) / duration
  const eased = 1 - (1 - t) ** 3
  return Math.round(from + (to - from) * eased)
}

export function useCountUp(source: () => number, duration = 600): Ref<number> {
  const shown = ref(source())
  let frame = 0
  function stop(): void {
    if (frame) cancelAnimationFrame(frame)
    frame = 0
  }
  watch(source, (to) => {
    stop()
    const from = shown.value
    if (typeof requestAnimationFrame === 'undefined' || from === to || duration <= 0) {
      shown.value = to
      return
    }
    let start: number | null = null
    const step = (now: number): void => {
      if (start === null) start = now
      shown.value = countAt(from, to, now - start, duration)
      frame = shown.value === to ? 0 : requestAnimationFrame(step)
    }
    frame = requestAnimationFrame(step)
  })
  onScopeDispose(stop)
  return shown
}
