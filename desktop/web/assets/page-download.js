// @ts-check
// The download page's checksum table, from "downloads/SHA256SUMS" beside
// the page (the lines `sha256sum` writes: a hash, white space, a file
// name). A missing file, a failed request or an HTML answer (a site that
// answers every path with a page) leaves the table as it is.

/**
 * The rows of a SHA256SUMS text: each non-empty line's hash (hex digits
 * only) and file name (the rest of the line).
 * @param {string} text
 * @returns {{hash: string, name: string}[]}
 */
export function parseSums(text) {
  const rows = [];
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const m = /^(\S+)\s+(.*)$/.exec(line);
    if (!m) continue;
    rows.push({ hash: m[1].replace(/[^0-9a-fA-F]/g, ''), name: m[2] });
  }
  return rows;
}

/** @param {string} type the answer's content type */
export const isHtml = (type) => /^\s*(text\/html|application\/xhtml\+xml)\b/i.test(type);

const body = typeof document === 'undefined' ? null : document.getElementById('sums');
if (body) {
  fetch('downloads/SHA256SUMS').then(async (r) => {
    if (!r.ok || isHtml(r.headers.get('content-type') ?? '')) return;
    const rows = parseSums(await r.text());
    if (rows.length === 0) return;
    body.replaceChildren(...rows.map(({ hash, name }) => {
      const tr = document.createElement('tr');
      const file = document.createElement('td');
      const sum = document.createElement('td');
      file.textContent = name;
      sum.textContent = hash;
      sum.className = 'mono hash';
      tr.append(file, sum);
      return tr;
    }));
  }).catch(() => {});
}
