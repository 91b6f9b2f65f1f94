import { m } from "motion/react";
import { Menu } from "lucide-react";
import { useEffect, useState } from "react";
import { Outlet, useLocation } from "react-router";
import { useTranslation } from "react-i18next";
import { useMediaQuery } from "../hooks/useMediaQuery";
import { useDeviceStore } from "../stores/deviceStore";
import { AppHeader } from "./AppHeader";
import { Sidebar } from "./Sidebar";

export const REFRESH_MS = 2000;

export function Layout() {
  const { t } = useTranslation();
  const narrow = useMediaQuery("(max-width: 768px)");
  const [drawerOpen, setDrawerOpen] = useState(false);
  const location = useLocation();

  useEffect(() => {
    const { loadDevice, refreshConnection } = useDeviceStore.getState();
    void loadDevice();
    void refreshConnection();
    // Fixed interval: a slow answer does not delay the next poll.
    const timer = setInterval(() => void useDeviceStore.getState().refreshConnection(), REFRESH_MS);
    return () => clearInterval(timer);
  }, []);

  useEffect(() => {
    if (!narrow) setDrawerOpen(false);
  }, [narrow]);

  const closeDrawer = () => setDrawerOpen(false);

  return (
    <div className="layout">
      {narrow && drawerOpen && <div className="sidebar-overlay" onClick={closeDrawer} />}
      <Sidebar narrow={narrow} open={drawerOpen} onClose={closeDrawer} />
      <div className="layout-content">
        {narrow && (
          <div className="layout-header">
            <button
              type="button"
              className="layout-menu-btn"
              aria-label={t("openMenu", { ns: "sidebar" })}
              onClick={() => setDrawerOpen(true)}
            >
              <Menu size={22} />
            </button>
            <span className="layout-header-title">{t("appName")}</span>
          </div>
        )}
        <AppHeader />
        <main className="layout-main">
          <m.div
            key={location.pathname}
            className="page-transition"
            initial={{ opacity: 0, y: 12 }}
            animate={{ opacity: 1, y: 0 }}
            transition={{ duration: 0.25, ease: "easeOut" }}
          >
            <Outlet />
          </m.div>
        </main>
      </div>
    </div>
  );
}
