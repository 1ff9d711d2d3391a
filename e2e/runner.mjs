// A tiny test runner: test files register tests (and before/after hooks of their file);
// run.mjs runs them in order and prints one summary line "N passed, N failed".
const files = []
let current = null

export function beginFile(name) {
  current = { name, tests: [], before: [], after: [] }
  files.push(current)
}

/** Registers a test of the current file. Its time limit only catches a hang: on a machine busy
 * with other work a test takes many times longer, and that fails nothing. */
export function test(name, fn, { timeout = 600000 } = {}) {
  current.tests.push({ name, fn, timeout })
}
export function before(fn) {
  current.before.push(fn)
}
export function after(fn) {
  current.after.push(fn)
}

function withTimeout(promise, ms, what) {
  let timer
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: timed out after ${ms} ms`)), ms)
    }),
  ]).finally(() => clearTimeout(timer))
}

export async function runAll() {
  let passed = 0
  let failed = 0
  for (const file of files) {
    let setupError = null
    for (const fn of file.before) {
      try {
        await withTimeout(Promise.resolve().then(fn), 600000, `${file.name} before`)
      } catch (err) {
        setupError = err
        break
      }
    }
    for (const t of file.tests) {
      const label = `${file.name} › ${t.name}`
      if (setupError) {
        failed++
        console.log(`not ok - ${label}\n  set-up failed: ${setupError.stack ?? setupError}`)
        continue
      }
      const started = Date.now()
      try {
        await withTimeout(Promise.resolve().then(t.fn), t.timeout, label)
        passed++
        console.log(`ok - ${label} (${Date.now() - started} ms)`)
      } catch (err) {
        failed++
        console.log(`not ok - ${label}\n  ${String(err.stack ?? err).replace(/\n/g, '\n  ')}`)
      }
    }
    for (const fn of file.after) {
      try {
        await withTimeout(Promise.resolve().then(fn), 60000, `${file.name} after`)
      } catch (err) {
        console.log(`# ${file.name}: tear-down failed: ${err.stack ?? err}`)
      }
    }
  }
  return { passed, failed }
}
