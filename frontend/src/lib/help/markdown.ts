/**
 * Article Markdown to safe HTML: raw HTML in the text is shown as text, bare
 * addresses become links, single line breaks become breaks, only http, https
 * and mailto links are kept (each opening outside the page), and the result
 * goes through DOMPurify without style elements or attributes.
 */
import { Marked, type Tokens } from 'marked'
import DOMPurify from 'dompurify'
import { isAllowedLink } from './links'

function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;')
}

const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    html(token: Tokens.HTML | Tokens.Tag): string {
      const text = escapeHtml(token.text)
      return 'block' in token && token.block ? `<p>${text.trim()}</p>\n` : text
    },
    link(this: { parser: { parseInline(tokens: Tokens.Generic[]): string } }, token: Tokens.Link): string {
      const text = this.parser.parseInline(token.tokens)
      if (!isAllowedLink(token.href)) return text
      const title = token.title ? ` title="${escapeHtml(token.title)}"` : ''
      return `<a href="${escapeHtml(token.href.trim())}"${title} target="_blank" rel="noopener noreferrer">${text}</a>`
    },
  },
})

export function renderMarkdown(source: string): string {
  const html = marked.parse(source ?? '', { async: false }) as string
  return DOMPurify.sanitize(html, {
    ADD_ATTR: ['target'],
    FORBID_TAGS: ['style'],
    FORBID_ATTR: ['style'],
  })
}
