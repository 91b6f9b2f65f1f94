import { invoke } from "../lib/bridge";

// The desktop shell's window and notification commands travel over the same bridge.

export async function isPermissionGranted(): Promise<boolean> {
  if (typeof Notification !== "undefined" && Notification.permission !== "default") {
    return Notification.permission === "granted";
  }
  return invoke<boolean>("notification_is_permission_granted");
}

export async function requestPermission(): Promise<NotificationPermission> {
  return Notification.requestPermission();
}

export async function sendNotification(title: string, body: string): Promise<void> {
  // Plain text: the shell escapes what the notification daemon would read as markup, once.
  await invoke("notification_send", { title, body });
}

/** Never rejects: an unseen system notification must not stop the in-page dialog. */
export async function notify(title: string, body: string): Promise<void> {
  try {
    let granted = await isPermissionGranted();
    if (!granted) granted = (await requestPermission()) === "granted";
    if (granted) await sendNotification(title, body);
  } catch (failure) {
    // No permission or no plug-in: the page still shows the request.
    console.warn("system notification not shown:", failure);
  }
}

export async function raiseWindow(): Promise<void> {
  try {
    await invoke("window_unminimize");
    await invoke("window_show");
    await invoke("window_set_focus");
  } catch (failure) {
    // A window manager may refuse; the dialog is inside the page either way.
    console.warn("window not raised:", failure);
  }
}

/** Closing the window ends the application; a browser close is the fallback. */
export async function closeWindow(): Promise<void> {
  try {
    await invoke("window_close");
  } catch (failure) {
    console.warn("window close refused, closing the page:", failure);
    window.close();
  }
}
