import { useCallback, useEffect, useState } from "react";
import { Outlet } from "react-router";
import { getConfig } from "../lib/commands";
import { useConnectionWatcher } from "../notifications/connectionWatcher";
import { SetupWizard } from "../screens/SetupWizard";
import { useDeviceStore } from "../stores/deviceStore";

export function SetupGate() {
  const [loading, setLoading] = useState(true);
  const [wizard, setWizard] = useState(false);
  useConnectionWatcher();

  useEffect(() => {
    let live = true;
    getConfig()
      .then((config) => {
        if (live) setWizard(config?.general?.setup_complete === false);
      })
      .catch((failure) => {
        // Without the configuration the application is shown rather than a wizard that
        // could not save anyway.
        console.warn("configuration not read at start:", failure);
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
  }, []);

  const complete = useCallback(async () => {
    await useDeviceStore.getState().loadDevice();
    setWizard(false);
  }, []);

  if (loading) return null;
  if (wizard) return <SetupWizard onComplete={complete} />;
  return <Outlet />;
}
