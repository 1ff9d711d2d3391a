import { existsSync, readFileSync, readdirSync } from 'node:fs'
import { resolve } from 'node:path'
import type { Plugin, ResolvedConfig } from 'vite'

const THEME_MARKER = '<!-- start-theme -->'

/**
 * Inlines src/boot/start-theme.js into index.html in place of the marker, so the
 * root element gets its theme class before any style sheet is requested. The
 * placeholder's colours come from two custom properties set here as well.
 */
export function startThemeInline(root: string): Plugin {
  const file = resolve(root, 'src/boot/start-theme.js')
  return {
    name: 'corvanta-start-theme',
    transformIndexHtml: {
      order: 'pre',
      handler(html) {
        if (!html.includes(THEME_MARKER)) {
          throw new Error(`index.html lacks the ${THEME_MARKER} marker`)
        }
        // Comments stay in the source file; the page gets the function alone.
        const text = readFileSync(file, 'utf8')
        const start = text.search(/^export\s+function startTheme\b/m)
        if (start < 0) throw new Error(`${file} lacks "export function startTheme"`)
        const source = text.slice(start).replace(/^export\s+/, '')
        const script = [
          '(function () {',
          source,
          'var theme = startTheme(',
          '  function () { return window.localStorage.getItem("corvanta-theme"); },',
          '  function () { return window.matchMedia("(prefers-color-scheme: light)").matches; }',
          ');',
          'var root = document.documentElement;',
          'root.className = theme;',
          'root.style.setProperty("--boot-bg", theme === "dark" ? "#101010" : "#ffffff");',
          'root.style.setProperty("--boot-fg", theme === "dark" ? "#f5f5f5" : "#171717");',
          '})();',
        ].join('\n')
        return html.replace(THEME_MARKER, `<script>\n${script}\n</script>`)
      },
    },
  }
}

const SITE_ENTRIES_ID = 'virtual:site-entries'
const RESOLVED_SITE_ENTRIES_ID = '\0' + SITE_ENTRIES_ID

/** The top-level names a build writes: public/'s entries, the assets folder and index.html. */
export function topLevelEntries(config: Pick<ResolvedConfig, 'publicDir' | 'build'>): string[] {
  const names = new Set<string>(['index.html'])
  const assetsDir = config.build.assetsDir.replace(/^\/+/, '').split('/')[0]
  if (assetsDir) names.add(assetsDir)
  if (config.publicDir && existsSync(config.publicDir)) {
    for (const name of readdirSync(config.publicDir)) names.add(name)
  }
  return [...names].sort()
}

/**
 * Offers the UI's own top-level entries as `virtual:site-entries`. Local file paths
 * on Linux start with "/" too, so the media-URL module needs this list to tell a
 * path of the UI's site from a local file. After writing, the build checks that
 * dist/ holds nothing the list misses.
 */
export function siteEntries(): Plugin {
  let config: ResolvedConfig
  let entries: string[] = []
  return {
    name: 'corvanta-site-entries',
    configResolved(resolved) {
      config = resolved
      entries = topLevelEntries(resolved)
    },
    resolveId(id) {
      return id === SITE_ENTRIES_ID ? RESOLVED_SITE_ENTRIES_ID : undefined
    },
    load(id) {
      if (id !== RESOLVED_SITE_ENTRIES_ID) return undefined
      return `export default ${JSON.stringify(entries)}`
    },
    writeBundle(options) {
      const outDir = options.dir ?? resolve(config.root, config.build.outDir)
      const missing = readdirSync(outDir).filter((name) => !entries.includes(name))
      if (missing.length > 0) {
        this.error(`top-level build outputs missing from the site entry list: ${missing.join(', ')}`)
      }
    },
  }
}
