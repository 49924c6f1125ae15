#!/usr/bin/env node
// Writes small real PDF documents: one page per text, Helvetica, with a correct cross-reference
// table so that poppler reads them without repair.
//   node make-pdf.js OUT.pdf "text of page 1" ["text of page 2" ...]
// `paddingBytes` adds an unreferenced stream of that size, for documents that take a while to fetch.
'use strict';

const fs = require('node:fs');

function makePdf(pageTexts, { paddingBytes = 0 } = {}) {
  const escape = (t) => t.replace(/[()\\]/g, (c) => '\\' + c);
  let pdf = '%PDF-1.4\n%\xE2\xE3\xCF\xD3\n';
  const offsets = [];
  const object = (body) => {
    offsets.push(Buffer.byteLength(pdf, 'latin1'));
    pdf += `${offsets.length} 0 obj\n${body}\nendobj\n`;
  };
  const fontObject = 3 + 2 * pageTexts.length;
  const kids = pageTexts.map((_, i) => `${3 + 2 * i} 0 R`).join(' ');
  object('<< /Type /Catalog /Pages 2 0 R >>');
  object(`<< /Type /Pages /Kids [${kids}] /Count ${pageTexts.length} >>`);
  pageTexts.forEach((text, i) => {
    object(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 ${fontObject} 0 R >> >> /Contents ${4 + 2 * i} 0 R >>`);
    const lines = String(text).split('\n').map((l, k) => `${k === 0 ? '72 700 Td' : '0 -28 Td'} (${escape(l)}) Tj`).join(' ');
    const content = `BT /F1 20 Tf ${lines} ET`;
    object(`<< /Length ${Buffer.byteLength(content, 'latin1')} >>\nstream\n${content}\nendstream`);
  });
  object('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  if (paddingBytes > 0) {
    let filler = '';
    for (let i = 0; filler.length < paddingBytes; i++) filler += `% filler line ${i}\n`;
    object(`<< /Length ${paddingBytes} >>\nstream\n${filler.slice(0, paddingBytes)}\nendstream`);
  }
  const xref = Buffer.byteLength(pdf, 'latin1');
  pdf += `xref\n0 ${offsets.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) pdf += `${String(off).padStart(10, '0')} 00000 n \n`;
  pdf += `trailer\n<< /Size ${offsets.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, 'latin1');
}

if (require.main === module) {
  const [out, ...pages] = process.argv.slice(2);
  if (!out || pages.length === 0) {
    process.stderr.write('usage: make-pdf.js OUT.pdf "page 1 text" ["page 2 text" ...]\n');
    process.exit(2);
  }
  fs.writeFileSync(out, makePdf(pages));
}

module.exports = { makePdf };
