// Saving the remote frame shown as a PNG download.

export function screenshotName(now: number): string {
  return `corvane-${now}.png`;
}

/** Resolves once the download was handed to the browser; rejects when the frame cannot be drawn. */
export function saveScreenshot(frame: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onerror = () => reject(new Error("frame not readable"));
    image.onload = () => {
      const canvas = document.createElement("canvas");
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const context = canvas.getContext("2d");
      if (!context || canvas.width === 0 || canvas.height === 0) {
        reject(new Error("frame has no size"));
        return;
      }
      context.drawImage(image, 0, 0);
      const link = document.createElement("a");
      link.href = canvas.toDataURL("image/png");
      link.download = screenshotName(Date.now());
      document.body.appendChild(link);
      link.click();
      link.remove();
      resolve();
    };
    image.src = frame;
  });
}
