/** The maker's website: a build-time setting (VITE_WEBSITE_URL). */

export function websiteUrl(): string {
  return (import.meta.env.VITE_WEBSITE_URL ?? '').trim().replace(/\/+$/, '')
}

export function customerServiceQrUrl(): string {
  const site = websiteUrl()
  return site ? `${site}/customer-service-qr.png` : ''
}

/**
 * Opens the website in the system browser. The desktop shell hands pages that
 * ask for a new window to the system browser; a failure is only logged.
 */
export function openWebsite(): void {
  try {
    const url = websiteUrl()
    if (!/^https?:\/\//i.test(url)) throw new Error(`website address not set or invalid: ${JSON.stringify(url)}`)
    window.open(url, '_blank', 'noopener,noreferrer')
  } catch (err) {
    console.error('打开官方网站失败', err)
  }
}
