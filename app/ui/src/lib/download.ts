export function downloadFile(data: BlobPart, fileName: string, type = "application/octet-stream"): void {
  const url = URL.createObjectURL(new Blob([data], { type }));
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The web view may still be reading the object when click() returns.
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

/** Spreadsheets run a cell that starts with one of these as a formula. */
export function spreadsheetSafe(cell: string): string {
  return /^[=+\-@\t\r]/.test(cell) ? `'${cell}` : cell;
}

export function csvText(headers: string[], rows: string[][]): string {
  const line = (cells: string[]) =>
    cells.map((cell) => `"${spreadsheetSafe(cell).replace(/"/g, '""')}"`).join(",");
  return [headers, ...rows].map(line).join("\n");
}

export function downloadCsv(fileName: string, headers: string[], rows: string[][]): void {
  downloadFile(csvText(headers, rows), fileName, "text/csv;charset=utf-8");
}
